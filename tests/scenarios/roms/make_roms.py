#!/usr/bin/env python3
"""Writes the ROM contents that the scenario machines start with.

    make_roms.py BUILD_IMAGES_DIR

BUILD_IMAGES_DIR holds payload.rom and older_bios.rom as the build generates
them (e.g. build/default/images). The files land beside this script:

  payload_then_ff_64k.bin  the carried image followed by 0xFF up to 64 KiB:
                           a board already up to date
  older_bios_64k.bin       the older BIOS, 0xFF, and at 0xFC00-0xFFFF a 1 KiB
                           key block (what an HDCP board keeps in its top 1 KiB)
  older_bios_128k.bin      as older_bios_64k.bin, then a second 64 KiB of other
                           data whose last 1 KiB (0x1FC00-0x1FFFF) is again a
                           key block
  random_128k.bin          128 KiB of pseudo-random bytes (never 0xFF), in
                           which every page of 128 bytes whose number is a
                           multiple of 5 starts with 0xF0: a board nobody
                           asked to update, whose listing must leave it as
                           it was
No byte of the key blocks or of the second 64 KiB is 0xFF, so an erase of
them shows.
"""
import pathlib
import sys


def key_block(seed):
    # 1 KiB of non-0xFF bytes, different for each seed
    return bytes(((i * 73 + seed * 29 + (i >> 5)) % 255) for i in range(1024))


def main():
    images = pathlib.Path(sys.argv[1])
    here = pathlib.Path(__file__).resolve().parent
    payload = (images / "payload.rom").read_bytes()
    older = (images / "older_bios.rom").read_bytes()

    (here / "payload_then_ff_64k.bin").write_bytes(payload + b"\xff" * (0x10000 - len(payload)))

    low = older + b"\xff" * (0xFC00 - len(older)) + key_block(1)
    assert len(low) == 0x10000
    (here / "older_bios_64k.bin").write_bytes(low)

    high = bytes(((i * 7 + (i >> 8)) % 255) for i in range(0xFC00)) + key_block(2)
    assert len(high) == 0x10000
    (here / "older_bios_128k.bin").write_bytes(low + high)
    (here / "random_128k.bin").write_bytes(random_rom())


def random_rom():
    x = 0x2545F491
    out = bytearray()
    for i in range(0x20000):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) % 255)
    for page in range(0, 0x20000 // 128, 5):
        out[page * 128] = 0xF0
    return bytes(out)


if __name__ == "__main__":
    main()
