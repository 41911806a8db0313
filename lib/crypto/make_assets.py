#!/usr/bin/env python3
"""Build step of the app's assets and keys (run by lib/crypto/build.cmake).

Takes the image key, the built-in RSA private key and the log's public key from the files the
build settings name, or makes them once in a state folder of the build tree when a setting is
empty. Encrypts the plain images with the image key (openssl enc: a random 16-byte IV, then the
AES-CBC ciphertext with PKCS#7 padding), the project's drawings (SVG) first rendered to PNG at
twice their size with rsvg-convert, writes the log's public key among the assets, and
writes the C++ source that hands the keys to the app.
"""
import argparse
import os
import pathlib
import secrets
import string
import subprocess
import sys
import tempfile


def fail(msg):
    sys.exit("make_assets: " + msg)


def write_if_changed(path, data):
    path = pathlib.Path(path)
    if path.exists() and path.read_bytes() == data:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def private_file(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, check=True, capture_output=True).stdout


def image_key(setting, state):
    path = pathlib.Path(setting) if setting else state / "image_key"
    if not setting and not path.exists():
        alphabet = string.ascii_letters + string.digits
        private_file(path, "".join(secrets.choice(alphabet) for _ in range(16)).encode())
    key = path.read_bytes().rstrip(b"\r\n")
    if len(key) not in (16, 24, 32) or not all(0x21 <= c <= 0x7E for c in key):
        fail(f"{path}: the image key must be 16, 24 or 32 printable ASCII characters")
    return key


def rsa_private_key(setting, state):
    path = pathlib.Path(setting) if setting else state / "rsa_private_key.pem"
    if not setting and not path.exists():
        private_file(path, openssl("genrsa", "-traditional", "2048"))
    pem = path.read_bytes()
    if b"-----BEGIN RSA PRIVATE KEY-----" not in pem:
        fail(f"{path}: the built-in key must be a PKCS#1 RSA private key (BEGIN RSA PRIVATE KEY)")
    return pem


def log_public_key(setting, state):
    if setting:
        return pathlib.Path(setting).read_bytes()
    private = state / "log_private_key.pem"
    if not private.exists():
        private_file(private, openssl("genrsa", "2048"))
    return openssl("rsa", "-in", str(private), "-pubout")


# Pictures are drawn at twice their design size, sharp on high-density screens. The window's
# background is a soft full-window gradient: at design size it looks the same, and it is the one
# picture whose decoding and scaling would hold back the first frame.
ZOOM = {"pc_bg": "1"}


def render_svgs(src, rendered):
    """Renders every NAME.svg of src to rendered/NAME.png; returns the PNGs."""
    rendered.mkdir(parents=True, exist_ok=True)
    pngs = []
    for svg in sorted(src.glob("*.svg")) if src.is_dir() else []:
        png = rendered / (svg.stem + ".png")
        with tempfile.NamedTemporaryFile(dir=rendered, suffix=".png") as tmp:
            r = subprocess.run(["rsvg-convert", "--zoom", ZOOM.get(svg.stem, "2"), "--format", "png", "--output", tmp.name, str(svg)],
                               capture_output=True)
            if r.returncode != 0:
                fail(f"{svg}: rsvg-convert failed: {r.stderr.decode(errors='replace').strip()}")
            write_if_changed(png, pathlib.Path(tmp.name).read_bytes())
        pngs.append(png)
    keep = {p.name for p in pngs}
    for stale in rendered.glob("*.png"):
        if stale.name not in keep:
            stale.unlink()
    return pngs


def encrypt_images(key, pngs, out):
    cipher = {16: "aes-128-cbc", 24: "aes-192-cbc", 32: "aes-256-cbc"}[len(key)]
    out.mkdir(parents=True, exist_ok=True)
    names = set()
    for png in pngs:
        if png.name in names:
            fail(f"{png.name}: the image exists both as a drawing and as a PNG")
        names.add(png.name)
        iv = secrets.token_bytes(16)
        with tempfile.NamedTemporaryFile(dir=out) as tmp:
            openssl("enc", "-" + cipher, "-K", key.hex(), "-iv", iv.hex(), "-in", str(png), "-out", tmp.name)
            write_if_changed(out / png.name, iv + pathlib.Path(tmp.name).read_bytes())
    for stale in out.glob("*.png"):
        if stale.name not in names:
            stale.unlink()


def cpp_bytes(name, data):
    # Octal escapes: any byte, whatever the signedness of char.
    lines = "\n".join('      "' + "".join(f"\\{b:03o}" for b in data[i:i + 32]) + '"'
                      for i in range(0, len(data), 32)) or '      ""'
    return (f"std::string_view {name}() {{\n"
            f"  static constexpr char v[] =\n{lines};\n"
            f"  return {{v, {len(data)}}};\n}}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state", required=True, help="folder for keys made by the build")
    ap.add_argument("--image-key-file", default="")
    ap.add_argument("--rsa-private-key-file", default="")
    ap.add_argument("--log-public-key-file", default="")
    ap.add_argument("--images", required=True, help="folder of the plain images")
    ap.add_argument("--svg", default="", help="folder of the drawings, rendered to PNG first")
    ap.add_argument("--rendered", default="", help="where the rendered PNGs go")
    ap.add_argument("--assets", required=True, help="the build tree's asset folder")
    ap.add_argument("--cpp", required=True, help="the generated source")
    a = ap.parse_args()
    state = pathlib.Path(a.state)
    assets = pathlib.Path(a.assets)

    key = image_key(a.image_key_file, state)
    pem = rsa_private_key(a.rsa_private_key_file, state)
    write_if_changed(assets / "logkey" / "log_public_key.pem", log_public_key(a.log_public_key_file, state))
    images = pathlib.Path(a.images)
    pngs = sorted(images.glob("*.png")) if images.is_dir() else []
    if a.svg:
        if not a.rendered:
            fail("--svg needs --rendered")
        pngs += render_svgs(pathlib.Path(a.svg), pathlib.Path(a.rendered))
    encrypt_images(key, pngs, assets / "images" / "pc" / "imgs")

    src = ("// Generated by lib/crypto/make_assets.py from the build settings: do not edit.\n"
           "#include \"crypto/build_settings.h\"\n\n"
           "namespace vantorel::app::crypto {\n\n"
           + cpp_bytes("imageKey", key) + "\n"
           + cpp_bytes("builtInRsaPrivateKeyPem", pem) + "\n"
           + cpp_bytes("buildAssetDir", str(assets.resolve()).encode()) + "\n"
           "}  // namespace vantorel::app::crypto\n")
    write_if_changed(a.cpp, src.encode())


if __name__ == "__main__":
    main()
