#!/bin/sh
# The certificates the OpenVPN end-to-end test and benchmark run openvpn with, made in DIR (emptied
# first): a CA (ca) with a server (server) and a client (client) certificate, a certificate of
# that CA only for client use (clientonly), a second CA (otherca) with a server certificate
# (foreign), a tls-crypt key (tc.key), and check.sh, a login check that takes alice / s3cret.
# Each certificate is valid for two days; the keys are P-256.
# Usage: tests/support/openvpn_pki.sh DIR
set -eu
d=$1
rm -rf "$d"
mkdir -p "$d"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$d/$1.key"; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$d/$1.key" -out "$d/$1.crt" -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# leaf NAME CA EXTENDED-KEY-USAGE
leaf() {
  key "$1"
  openssl req -new -key "$d/$1.key" -out "$d/$1.csr" -subj "/CN=$1"
  printf 'extendedKeyUsage=%s\nkeyUsage=digitalSignature\n' "$3" >"$d/$1.ext"
  openssl x509 -req -in "$d/$1.csr" -CA "$d/$2.crt" -CAkey "$d/$2.key" -CAcreateserial -out "$d/$1.crt" -days 2 \
    -extfile "$d/$1.ext"
}
ca ca
ca otherca
leaf server ca serverAuth
leaf client ca clientAuth
leaf clientonly ca clientAuth
leaf foreign otherca serverAuth
openvpn --genkey tls-crypt "$d/tc.key"
printf '#!/bin/sh\n[ "$(sed -n 1p $1)" = alice ] && [ "$(sed -n 2p $1)" = s3cret ]\n' >"$d/check.sh"
chmod 755 "$d/check.sh"
