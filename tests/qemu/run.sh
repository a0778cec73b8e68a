#!/usr/bin/env bash
# The real-kernel test: Debian's own kernel booted in QEMU (TCG, no KVM needed)
# with a busybox initramfs that holds the guest test program. The guest writes
# its report to its second serial port; the host compares it with the expected
# report and fails on any difference or when the guest does not finish in time.
#
#   run.sh prepare WORK GUEST ROM...  fetch the kernel (kept in WORK/kernel),
#                                     build WORK/initrd.gz (the ROM images in its
#                                     root) and copy the ROM images to WORK
#   run.sh boot WORK CASE EXPECT_DIR  boot once for CASE and check its report
#                                     against EXPECT_DIR/CASE.txt
#
# Environment: BBFLASH_QEMU (the emulator, default qemu-system-x86_64),
# BBFLASH_QEMU_TIMEOUT (seconds one boot may take, default 150).
set -euo pipefail

QEMU=${BBFLASH_QEMU:-qemu-system-x86_64}
BOOT_TIMEOUT=${BBFLASH_QEMU_TIMEOUT:-150}
here=$(cd "$(dirname "$0")" && pwd)

# Kernel modules the guest loads, each with what it needs before it.
DRIVERS="bochs 8139cp"

die() { echo "qemu test: $*" >&2; exit 1; }

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}

# Puts module $1 and, first, everything it depends on into $dest/modules and
# appends their names to $order (dependencies first).
add_module() {
  local name=$1 file deps dep
  case " $order " in *" $name "*) return 0 ;; esac
  file=$(find "$unpacked/lib/modules" \( -name "$name.ko" -o -name "${name//_/-}.ko" \) -print -quit)
  [ -n "$file" ] || die "module $name is not in the kernel package"
  deps=$(tr '\0' '\n' < "$file" | sed -n 's/^depends=//p' | head -n 1)
  for dep in ${deps//,/ }; do
    add_module "$dep"
  done
  cp "$file" "$dest/modules/$name.ko"
  order="$order $name"
}

# apt's package lists, brought up to date when this user may (root, or sudo
# without a password): on a fresh or stale machine they may name no kernel, or
# one the mirror no longer has.
refresh_apt() {
  local log=$1
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q > "$log" 2>&1 || true
  elif command -v sudo > /dev/null && sudo -n true 2> /dev/null; then
    sudo -n apt-get update -q > "$log" 2>&1 || true
  fi
}

# Debian's kernel, downloaded but not installed: WORK/kernel/PACKAGE-VERSION
# holds vmlinuz and the modules the guest loads; reused while the version stands.
fetch_kernel() {
  local cache=$1 pkg ver drv attempt
  for attempt in 1 2; do
    pkg=$(kernel_package)
    if [ -z "$pkg" ] && [ $attempt -eq 1 ]; then
      refresh_apt "$cache/apt-update.log"
      continue
    fi
    [ -n "$pkg" ] || die "cannot tell which kernel linux-image-amd64 depends on (run apt-get update)"
    ver=$(apt-cache policy "$pkg" | awk '/Candidate:/ { print $2 }')
    dest=$cache/$pkg-$ver
    local have=yes
    for drv in $DRIVERS; do
      [ -e "$dest/modules/$drv.order" ] || have=no
    done
    if [ -e "$dest/complete" ] && [ $have = yes ]; then
      break
    fi
    echo "qemu test: fetching $pkg $ver"
    rm -rf "$dest" "$cache/download"
    mkdir -p "$dest/modules" "$cache/download"
    chmod 777 "$cache/download"  # apt's download user writes there
    if ! (cd "$cache/download" && apt-get download "$pkg=$ver") > "$cache/download.log" 2>&1; then
      if [ $attempt -eq 1 ]; then
        refresh_apt "$cache/apt-update.log"
        continue
      fi
      cat "$cache/download.log" >&2
      die "apt-get download $pkg=$ver failed"
    fi
    unpacked=$cache/download/unpacked
    dpkg-deb -x "$cache"/download/*.deb "$unpacked"
    cp "$unpacked"/boot/vmlinuz-* "$dest/vmlinuz"
    for drv in $DRIVERS; do
      order=""
      add_module "$drv"
      echo $order > "$dest/modules/$drv.order"
    done
    rm -rf "$cache/download"
    touch "$dest/complete"
    break
  done
  echo "$dest" > "$cache/current"
}

prepare() {
  local work=$1 guest=$2 root busybox rom
  shift 2
  mkdir -p "$work/kernel"
  fetch_kernel "$work/kernel"
  dest=$(cat "$work/kernel/current")

  busybox=$(command -v busybox || true)
  [ -n "$busybox" ] || die "busybox is missing (Debian package busybox-static)"
  if ldd "$busybox" > /dev/null 2>&1; then
    die "$busybox is linked dynamically; the guest needs busybox-static"
  fi
  if ldd "$guest" > /dev/null 2>&1; then
    die "$guest is linked dynamically; the guest has no C library"
  fi

  root=$work/initrd-root
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,mod}
  cp "$busybox" "$root/bin/busybox"
  cp "$guest" "$root/bin/guest"
  for rom in "$@"; do
    cp "$rom" "$root/"
    cp "$rom" "$work/"
  done
  cp "$dest"/modules/* "$root/mod/"
  cp "$here/guest_init.sh" "$root/init"
  chmod 755 "$root/init" "$root/bin/guest"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 > "$work/initrd.gz"
}

boot() {
  local work=$1 name=$2 expect=$3 dest append vga status sha sha64k
  dest=$(cat "$work/kernel/current")
  [ -f "$expect/$name.txt" ] || die "no expected report $expect/$name.txt"
  append="console=ttyS0 panic=-1 quiet bbq.case=$name"
  vga="VGA,addr=02.0,romfile=$work/guest.rom"
  case $name in
    main) ;;
    smallrom) vga="VGA,addr=02.0,romfile=$work/guest-64k.rom" ;;
    fbdev) append="$append vga=0x317"; vga="VGA,addr=02.0" ;;  # the emulator's own display BIOS sets the mode
    lockdown) append="$append lockdown=integrity" ;;
    *) die "unknown case $name" ;;
  esac
  local console=$work/$name.console report=$work/$name.serial
  rm -f "$console" "$report"
  status=0
  timeout -k 5 "$BOOT_TIMEOUT" "$QEMU" -M pc -accel tcg -m 256 -smp 1 -nodefaults -display none \
    -no-reboot -monitor none -serial "file:$console" -serial "file:$report" \
    -kernel "$dest/vmlinuz" -initrd "$work/initrd.gz" -append "$append" \
    -device "$vga" -device rtl8139,addr=03.0,romfile=,mac=52:54:00:12:34:56 \
    > "$work/$name.qemu.log" 2>&1 || status=$?
  tr -d '\r' < "$report" 2> /dev/null | sed -n 's/^@@ //p' > "$work/$name.report" || true
  sha=$(sha256sum < "$work/guest.rom" | cut -d' ' -f1)
  sha64k=$(sha256sum < "$work/guest-64k.rom" | cut -d' ' -f1)
  sed -e "s/@IMAGE_SHA256@/$sha/g" -e "s/@IMAGE_64K_SHA256@/$sha64k/g" "$expect/$name.txt" > "$work/$name.expected"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "qemu test: $name: the guest did not finish within $BOOT_TIMEOUT s" >&2
  elif [ "$status" -ne 0 ]; then
    echo "qemu test: $name: $QEMU ended with status $status:" >&2
    cat "$work/$name.qemu.log" >&2
  fi
  if [ "$status" -ne 0 ] || ! diff -u "$work/$name.expected" "$work/$name.report"; then
    echo "--- guest output ($report):" >&2
    tr -d '\r' < "$report" >&2 2> /dev/null || true
    echo "--- console, last 40 lines ($console):" >&2
    tr -d '\r' < "$console" 2> /dev/null | tail -n 40 >&2 || true
    # Keep the evidence: the next run of this case overwrites the files above.
    local kept=$work/failed-$name-$(date +%Y%m%d-%H%M%S)
    mkdir -p "$kept"
    cp "$console" "$report" "$work/$name.qemu.log" "$work/$name.expected" "$work/$name.report" "$kept/" 2> /dev/null || true
    die "$name: FAILED (logs kept in $kept)"
  fi
  echo "qemu test: $name: the report is as expected ($(wc -l < "$work/$name.report") lines)"
}

case ${1:-} in
  prepare) [ $# -ge 4 ] || die "usage: run.sh prepare WORK GUEST ROM..."; shift; prepare "$@" ;;
  boot) [ $# -eq 4 ] || die "usage: run.sh boot WORK CASE EXPECT_DIR"; boot "$2" "$3" "$4" ;;
  *) die "usage: run.sh prepare WORK GUEST ROM... | run.sh boot WORK CASE EXPECT_DIR" ;;
esac
