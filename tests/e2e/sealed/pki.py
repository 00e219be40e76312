"""A throw-away certificate authority and one server certificate for the
world's hosts, made with openssl each run inside the world's private memory
file system (so no key ever reaches a disk)."""

import os

from .procs import run


def make_pki(directory, hosts):
    """Writes ca.pem, server.pem and server.key into `directory`.

    Answers the three paths. The CA can sign only for the test (two days,
    path length 0); the server certificate names every host and 127.0.0.1.
    """
    os.makedirs(directory, mode=0o700, exist_ok=True)
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    run(["openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
         "-subj", "/O=Tovek e2e/CN=Tovek e2e throw-away CA",
         "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", *curve, "-keyout", key, "-out", csr,
         "-subj", f"/O=Tovek e2e/CN={hosts[0]}"])
    names = ",".join([f"DNS:{h}" for h in hosts] + ["IP:127.0.0.1"])
    with open(ext, "w", encoding="ascii") as f:
        f.write(f"subjectAltName={names}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext])
    os.remove(ca_key)  # nothing else is ever signed with it
    return ca_pem, pem, key
