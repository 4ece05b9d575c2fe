"""Just enough DER for what no library here reads: the Authenticode
SignerInfo's digests (the image check's signature check) and the outline
of a PKCS #12 bundle (stewtools.release.signing, on the key file).  Certificates
are read with python3-cryptography."""


def der_items(data):
    """(tag, content) of each DER element in data, in order."""
    at = 0
    while at + 2 <= len(data):
        tag, length = data[at], data[at + 1]
        at += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[at : at + count], "big")
            at += count
        yield tag, data[at : at + length]
        at += length


def first(data):
    return next(der_items(data), (None, b""))


def oid_text(content):
    """An OBJECT IDENTIFIER's content as its dotted numbers."""
    numbers, value = [], 0
    for byte in content:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            numbers.append(value)
            value = 0
    if not numbers:
        return ""
    head = min(numbers[0] // 40, 2)
    return ".".join(str(n) for n in [head, numbers[0] - 40 * head] + numbers[1:])
