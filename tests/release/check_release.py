#!/usr/bin/env python3
"""Checks the release's packing and signing, with CPack as the release
workflow runs it, each case into a package folder of its own:

- no certificate: the package holds stewmgr.exe as built and README.txt
  (CR LF), its .sha256 is right, and one line says it is unsigned;
- a throwaway self-signed certificate (made here with openssl, its key
  under a password): the packed exe carries a signature that
  'osslsigncode verify' accepts, and the exe as built is left unsigned;
- a certificate that cannot be used (a missing file, a wrong password, a
  key that does not belong to it): CPack fails with a message that says
  which, and no package is left, not even an earlier one.

  check_release.py CPACK BUILD_DIR STEWMGR_EXE VERSION
"""
import hashlib
import io
import os
import shutil
import subprocess
import sys
import zipfile

TIMEOUT = 300
SIGN_VARIABLES = ("STEWMGR_SIGN_CERT", "STEWMGR_SIGN_KEY", "STEWMGR_SIGN_PASSWORD", "STEWMGR_SIGN_TIMESTAMP_URL")


def call(args, **options):
    return subprocess.run(args, capture_output=True, timeout=TIMEOUT, **options)


def make_certificate(directory, name, password=None):
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    secret = ["-passout", "pass:" + password] if password else ["-noenc"]
    done = call(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj", "/CN=stewmgr test " + name,
                 "-addext", "extendedKeyUsage=codeSigning", "-keyout", key, "-out", cert, *secret])
    if done.returncode != 0:
        raise RuntimeError("openssl could not make a certificate: %s" % done.stderr.decode())
    return cert, key


class Release:
    def __init__(self, cpack, build, exe, version):
        self.cpack = cpack
        self.config = os.path.join(build, "CPackConfig.cmake")
        self.work = os.path.join(build, "release-check")
        self.exe = open(exe, "rb").read()
        self.name = "stewmgr-%s-win64.zip" % version
        self.version = version

    def pack(self, folder, signing):
        """Runs CPack into work/folder with only the given signing
        variables set; returns (status, output, package folder)."""
        env = {k: v for k, v in os.environ.items() if k not in SIGN_VARIABLES}
        env.update(signing)
        directory = os.path.join(self.work, folder)
        done = call([self.cpack, "--config", self.config, "-B", directory], env=env)
        return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace"), directory

    def package(self, directory, failures):
        """The packed stewmgr.exe, after checking the package as a whole."""
        path = os.path.join(directory, self.name)
        if not os.path.isfile(path):
            failures.append("no %s" % self.name)
            return None
        data = open(path, "rb").read()
        digest = open(path + ".sha256").read().split()
        if digest != [hashlib.sha256(data).hexdigest(), self.name]:
            failures.append("%s.sha256 holds %r, not the zip's SHA-256 and name" % (self.name, digest))
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            names = sorted(archive.namelist())
            if names != ["README.txt", "stewmgr.exe"]:
                failures.append("the zip holds %r, expected README.txt and stewmgr.exe" % names)
                return None
            text = archive.read("README.txt")
            packed = archive.read("stewmgr.exe")
        if b"\n" in text.replace(b"\r\n", b"") or ("stewmgr %s" % self.version).encode() not in text:
            failures.append("README.txt is not CR LF text naming version %s" % self.version)
        return packed


def main():
    cpack, build, exe, version = sys.argv[1:5]
    release = Release(cpack, build, exe, version)
    shutil.rmtree(release.work, ignore_errors=True)
    keys = os.path.join(release.work, "keys")
    os.makedirs(keys)
    cert, key = make_certificate(keys, "signer", password="correct horse")
    _, other_key = make_certificate(keys, "other")
    signing = {"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": "correct horse"}
    results = []

    failures = []
    status, output, directory = release.pack("unsigned", {})
    if status != 0:
        failures.append("cpack failed:\n%s" % output)
    packed = release.package(directory, failures)
    if packed is not None and packed != release.exe:
        failures.append("the packed stewmgr.exe is not the exe as built")
    if output.count("stewmgr.exe is not signed") != 1:
        failures.append("no one line saying the exe is unsigned:\n%s" % output)
    results.append(("no certificate: an unsigned package", failures))

    failures = []
    status, output, directory = release.pack("signed", signing)
    if status != 0:
        failures.append("cpack failed:\n%s" % output)
    packed = release.package(directory, failures)
    if packed is not None:
        signed = os.path.join(release.work, "signed.exe")
        open(signed, "wb").write(packed)
        verified = call(["osslsigncode", "verify", "-CAfile", cert, "-in", signed])
        if verified.returncode != 0:
            failures.append("osslsigncode verify rejects the packed exe:\n%s" % verified.stdout.decode())
        if packed == release.exe:
            failures.append("the packed exe is the unsigned one")
    if open(exe, "rb").read() != release.exe:
        failures.append("signing changed the exe in the build folder")
    results.append(("a self-signed certificate: a signed package that verifies", failures))

    bad = [
        ("a missing certificate file", dict(signing, STEWMGR_SIGN_CERT=cert + ".missing"), "no such file"),
        ("a wrong password", dict(signing, STEWMGR_SIGN_PASSWORD="wrong"), "cannot read the private key"),
        ("no password for a key that has one", {k: signing[k] for k in ("STEWMGR_SIGN_CERT", "STEWMGR_SIGN_KEY")},
         "cannot read the private key"),
        ("a key that is not the certificate's", dict(signing, STEWMGR_SIGN_KEY=other_key, STEWMGR_SIGN_PASSWORD=""),
         "does not match the key"),
        ("a key without its certificate", {"STEWMGR_SIGN_KEY": key}, "STEWMGR_SIGN_CERT is not set"),
    ]
    for label, variables, message in bad:
        failures = []
        # Each goes into the folder that holds the signed package, which
        # must not survive a failed run either.
        status, output, directory = release.pack("signed", variables)
        if status == 0:
            failures.append("cpack succeeded")
        if message not in output:
            failures.append("the output does not say %r:\n%s" % (message, output))
        left = sorted(n for n in os.listdir(directory) if n.startswith("stewmgr-"))
        if left:
            failures.append("a package was left behind: %r" % left)
        results.append(("%s: stops, no package" % label, failures))

    failed = 0
    for label, failures in results:
        print("%s release: %s" % ("FAIL" if failures else "ok  ", label))
        for failure in failures:
            print("     " + failure.replace("\n", "\n     "))
        failed += bool(failures)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    if not failed:
        shutil.rmtree(release.work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
