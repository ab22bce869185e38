#!/usr/bin/env python3
"""Reference bytes of the keyboard speaker formats, written from the format
tables alone with nothing of the program's own code: the speaker-assets frame,
the VKAD sound unit (IMA-ADPCM), the VKSM manifest and the VKBP plan.

    python3 speaker_vectors.py > speaker_vectors.txt

Each output line is "<name> <value>": bytes in lower-case hex, numbers in
decimal. The tests read speaker_vectors.txt; rerun this script only when a
format changes on purpose.
"""
import hashlib
import struct
import zlib

DOMAIN_TAG = b"VELLUMKEY-BUNDLE"

STEPS = [
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45,
    50, 55, 60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230,
    253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
    1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327,
    3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442,
    11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794,
    32767,
]
INDEX_MOVES = [-1, -1, -1, -1, 2, 4, 6, 8]


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def frame(opcode, flags, request_id, transaction, body):
    head = b"VKA" + bytes([1, opcode, flags]) + struct.pack("<HI", len(body), request_id) + transaction
    crc = crc32(head + b"\0\0\0\0" + body)
    return head + struct.pack("<I", crc) + body


def adpcm_unit(samples):
    out = bytearray(b"VKAD" + bytes([1, 1]))
    frames = (len(samples) + 479) // 480
    out += struct.pack("<IHHIH", 48000, 480, frames, len(samples), 20)
    index = 0
    for start in range(0, len(samples), 480):
        run = samples[start:start + 480]
        out += struct.pack("<HhBB", len(run), run[0], index, 0)
        predictor = run[0]
        codes = []
        for x in run[1:]:
            step = STEPS[index]
            code = 0
            if x < predictor:
                code |= 8
            d = abs(x - predictor)
            delta = step >> 3
            if d >= step:
                code |= 4
                d -= step
                delta += step
            if d >= step >> 1:
                code |= 2
                d -= step >> 1
                delta += step >> 1
            if d >= step >> 2:
                code |= 1
                delta += step >> 2
            predictor = predictor - delta if code & 8 else predictor + delta
            predictor = max(-32768, min(32767, predictor))
            index = max(0, min(88, index + INDEX_MOVES[code & 7]))
            codes.append(code)
        if len(codes) % 2:
            codes.append(0)
        for i in range(0, len(codes), 2):
            out.append(codes[i] | (codes[i + 1] << 4))
    return bytes(out)


def bundle(units, bindings, base_generation=0, base_sha=bytes(32)):
    payload = b"".join(units)
    manifest_len = 32 + 48 * len(units) + 4 * len(bindings)
    manifest = bytearray(b"VKSM" + struct.pack("<HHIIHH", 1, 32, manifest_len, len(payload), len(units), len(bindings)))
    manifest += bytes(12)
    offset = 0
    for unit in units:
        samples, = struct.unpack_from("<I", unit, 14)
        frames, = struct.unpack_from("<H", unit, 12)
        manifest += hashlib.sha256(unit).digest() + struct.pack("<IIIHBB", offset, len(unit), samples, frames, 1, 1)
        offset += len(unit)
    for kind, index, unit_index in bindings:
        manifest += struct.pack("<BBH", kind, index, unit_index)
    manifest = bytes(manifest)
    digest = hashlib.sha256(DOMAIN_TAG + struct.pack("<I", len(manifest)) + manifest +
                            struct.pack("<I", len(payload)) + payload).digest()
    chunks = [crc32(payload[i:i + 4096]) for i in range(0, len(payload), 4096)]
    chunks += [0] * (128 - len(chunks))
    plan = b"VKBP" + struct.pack("<HHQ", 1, 640, base_generation) + base_sha
    plan += struct.pack("<III", len(manifest), len(payload), crc32(manifest))
    plan += hashlib.sha256(manifest).digest() + digest + struct.pack("<128I", *chunks)
    plan += struct.pack("<I", crc32(plan))
    assert len(plan) == 640
    return manifest, payload, digest, plan


def saw(count):
    # Integer-only, so the C++ tests build the very same samples.
    return [(i * 997) % 30001 - 15000 for i in range(count)]


def line(name, value):
    print(name, value.hex() if isinstance(value, (bytes, bytearray)) else value)


line("capabilities_request_id1", frame(1, 0x1C, 1, bytes(8), b""))
line("unit_1", adpcm_unit([1234]))
line("unit_2", adpcm_unit([1234, -20000]))
line("unit_4", adpcm_unit([0, 32767, -32768, 100]))
line("unit_saw_480", adpcm_unit(saw(480)))
line("unit_saw_481", adpcm_unit(saw(481)))
long_unit = adpcm_unit(saw(384000))
line("unit_saw_384000_length", len(long_unit))
line("unit_saw_384000_sha256", hashlib.sha256(long_unit).digest())

manifest, payload, digest, plan = bundle([], [])
line("silent_manifest", manifest)
line("silent_bundle_sha256", digest)
line("silent_plan", plan)

zero_unit = adpcm_unit([0] * 480)
manifest, payload, digest, plan = bundle([zero_unit], [(1, 0, 0)], 7, bytes(range(1, 33)))
line("zero480_unit", zero_unit)
line("zero480_manifest", manifest)
line("zero480_bundle_sha256", digest)
line("zero480_plan_base7", plan)
