#!/usr/bin/python3
"""Reference images for the CPLD signature tests, made without the
simulator's own code: the signed message is built here bit by bit from the
contents and signed with the openssl command line.

    golden_image.py keys DIR
        DIR/signer.pem, DIR/cpld.pub (SubjectPublicKeyInfo PEM),
        DIR/cpld-rsa.pub (the same key as "BEGIN RSA PUBLIC KEY"),
        DIR/other.pem and DIR/other.pub (a second key pair)
    golden_image.py image KEY IMAGE MESSAGE SIGNATURE --device ID --pages N
                    [--feature HEX] [--seed N]
        IMAGE: the primary CPLD's image (id most significant byte first,
        configuration, feature row, signature); MESSAGE: the signed bit
        text; SIGNATURE: the 512 signature bytes.
    golden_image.py secondary KEY DIR MESSAGE --device ID --cfg N --ufm N
        DIR: the secondary CPLD's files (id, cfg, ufm with the signature in
        its last 32 pages, feature, usercode) as the CPLD stand-in reads
        them; MESSAGE: the signed bit text (configuration, then the feature
        row in read order, no reversal).
"""

import argparse
import random
import subprocess
import sys
from pathlib import Path


def run(*argv, data=None):
    return subprocess.run(["openssl", *argv], input=data, check=True,
                          capture_output=True).stdout


def keys(directory):
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    for name in ("signer", "other"):
        run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096",
            "-out", str(d / f"{name}.pem"))
    (d / "cpld.pub").write_bytes(run("pkey", "-in", str(d / "signer.pem"), "-pubout"))
    (d / "other.pub").write_bytes(run("pkey", "-in", str(d / "other.pem"), "-pubout"))
    (d / "cpld-rsa.pub").write_bytes(run("rsa", "-in", str(d / "signer.pem"),
                                         "-RSAPublicKey_out"))


def bits(byte, msb_first):
    order = range(7, -1, -1) if msb_first else range(8)
    return "".join("1" if byte >> i & 1 else "0" for i in order)


def signed_text(config, feature):
    # Configuration bytes in order, most significant bit first; then the
    # feature row as the controller rebuilds it: bytes 7 down to 0, then 9
    # and 8, each with its bit order reversed before it is written.
    text = [bits(b, True) for b in config]
    for index in (7, 6, 5, 4, 3, 2, 1, 0, 9, 8):
        text.append(bits(feature[index], False))
    return "".join(text).encode("ascii")


def image(args):
    config = random.Random(args.seed).randbytes(args.pages * 16)
    feature = bytes.fromhex(args.feature)
    if len(feature) != 10:
        sys.exit("the feature row has 10 bytes")
    message = signed_text(config, feature)
    signature = run("dgst", "-sha256", "-sign", args.key, data=message)
    assert len(signature) == 512
    Path(args.image).parent.mkdir(parents=True, exist_ok=True)
    Path(args.image).write_bytes(int(args.device, 0).to_bytes(4, "big") + config + feature
                                 + signature)
    Path(args.message).write_bytes(message)
    Path(args.signature).write_bytes(signature)


def secondary(args):
    rng = random.Random(args.seed)
    cfg = rng.randbytes(args.cfg * 16)
    ufm = bytearray(rng.randbytes(args.ufm * 16))
    feature = bytes.fromhex(args.feature)
    if len(feature) != 10:
        sys.exit("the feature row has 10 bytes")
    message = "".join(bits(b, True) for b in cfg + feature).encode("ascii")
    signature = run("dgst", "-sha256", "-sign", args.key, data=message)
    assert len(signature) == 512
    if args.ufm >= 32:
        ufm[(args.ufm - 32) * 16:] = signature
    d = Path(args.directory)
    d.mkdir(parents=True, exist_ok=True)
    (d / "id").write_bytes(int(args.device, 0).to_bytes(4, "big"))
    (d / "cfg").write_bytes(cfg)
    (d / "ufm").write_bytes(bytes(ufm))
    (d / "feature").write_bytes(feature)
    (d / "usercode").write_bytes(bytes.fromhex("0badc0de"))
    Path(args.message).write_bytes(message)


def main():
    top = argparse.ArgumentParser()
    sub = top.add_subparsers(dest="command", required=True)
    k = sub.add_parser("keys")
    k.add_argument("directory")
    i = sub.add_parser("image")
    for name in ("key", "image", "message", "signature"):
        i.add_argument(name)
    i.add_argument("--device", required=True)
    i.add_argument("--pages", type=int, required=True)
    i.add_argument("--feature", default="0102030405060708090a")
    i.add_argument("--seed", type=int, default=1)
    s = sub.add_parser("secondary")
    for name in ("key", "directory", "message"):
        s.add_argument(name)
    s.add_argument("--device", required=True)
    s.add_argument("--cfg", type=int, required=True)
    s.add_argument("--ufm", type=int, required=True)
    s.add_argument("--feature", default="8142a3c4e5061728394a")
    s.add_argument("--seed", type=int, default=2)
    args = top.parse_args()
    if args.command == "keys":
        keys(args.directory)
    elif args.command == "secondary":
        secondary(args)
    else:
        image(args)


if __name__ == "__main__":
    main()
