#!/usr/bin/env python3
"""The vantorel-fake-account program as scripts use it: --make-ca, then serving over TLS that curl
checks against the made CA, with a fault given on the command line."""
import json
import subprocess
import sys
import tempfile


def main(program: str) -> int:
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([program, "--make-ca", d], check=True, capture_output=True)
        proc = subprocess.Popen([program, "--cert-dir", d, "--port", "0", "--ss", "20001", "20002",
                                 "--fault", "/user/usage=status:502"], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().strip()
            assert line.startswith("listening on https://127.0.0.1:"), line
            base = line.split()[-1]

            def curl(method, path, body=None, token=None):
                args = ["curl", "-sS", "--cacert", f"{d}/ca.pem", "-X", method, "-w", "\n%{http_code}",
                        "-H", "Content-Type: application/json"]
                if token:
                    args += ["-H", f"Authorization: Bearer {token}"]
                if body is not None:
                    args += ["--data", json.dumps(body)]
                out = subprocess.run(args + [base + path], check=True, capture_output=True, text=True).stdout
                text, _, status = out.rpartition("\n")
                return int(status), text

            status, text = curl("POST", "/auth/login", {"email": "demo@vantorel.test", "passwd": "demo"})
            assert status == 200, (status, text)
            token = json.loads(text)["access_token"]
            assert curl("GET", "/user/profile", token=token)[0] == 200
            assert curl("GET", "/user/usage", token=token)[0] == 502
            status, text = curl("GET", "/user/sub", token=token)
            link = json.loads(text)["data"]["relay_subscription_link"]
            status, profile = curl("GET", link[len(base):])
            assert status == 200 and "香港 01" in profile and "port: 20002" in profile, profile
            # QR login confirmed over the admin endpoint.
            code = json.loads(curl("POST", "/qr_login/generate")[1])["device_code"]
            assert curl("POST", "/admin/qr_confirm", {"device_code": code})[0] == 200
            assert json.loads(curl("GET", f"/qr_login/status?device_code={code}")[1])["status"] == "confirmed"
        finally:
            proc.terminate()
            rest = proc.communicate(timeout=10)[0]
        assert proc.returncode == 0, proc.returncode
        # The console names the calls but never the password or the tokens.
        assert "POST /auth/login 200" in rest and token not in rest and '"passwd":"demo"' not in rest, rest
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
