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
#   run.sh prepare-write WORK BBFLASH  the same kernel, and WORK/initrd-write.gz
#                                     holding the static bbflash
#   run.sh write WORK CASE EXPECT_DIR SERVER BBFLASH_SIM MACHINE_DIR ORACLE
#                                     the boots of one write case (below): the
#                                     adapter served by SERVER from a machine
#                                     file of MACHINE_DIR, bbflash run in the
#                                     guest, the end flash judged by ORACLE
#                                     (qemu_oracle_check), and the flash and
#                                     the text compared with BBFLASH_SIM's on
#                                     the same machine
#
# A boot ends when the guest powers off. It is ended as failed when nothing
# moves for BBFLASH_QEMU_STALL seconds (default 240: no output on the guest's
# serial ports, no access served by the device server, no processor time
# used by QEMU or the server), or when it has run
# BBFLASH_QEMU_TIMEOUT seconds in all (default 1200, a ceiling for a guest
# that loops): how long a boot takes follows the host's speed, so the limit
# follows the boot's progress, not the clock.
#
# Environment: BBFLASH_QEMU (the emulator, default qemu-system-x86_64),
# BBFLASH_QEMU_STALL, BBFLASH_QEMU_TIMEOUT (above),
# BBFLASH_QEMU_WINDOW_SCALE (write boots: see WINDOW_SCALE below),
# BBFLASH_QEMU_CUT_MS (the power-cut boot: how far into the erase),
# BBFLASH_QEMU_SERVER_TRACE (non-empty: the device server traces every access
# of a write boot to WORK/CASE-BOOT.trace, in bbflash-sim's trace format).
set -euo pipefail

QEMU=${BBFLASH_QEMU:-qemu-system-x86_64}
BOOT_TIMEOUT=${BBFLASH_QEMU_TIMEOUT:-1200}
STALL_TIMEOUT=${BBFLASH_QEMU_STALL:-240}
# The byte-load window of the served page-write parts, stretched this many
# times (see docs/testing.md, the QEMU write boots, for the measurement behind it).
WINDOW_SCALE=${BBFLASH_QEMU_WINDOW_SCALE:-1000}
here=$(cd "$(dirname "$0")" && pwd)
PATH=$PATH:/usr/sbin:/sbin  # mkfs.ext4 and debugfs, for a user whose PATH lacks them

# Kernel modules the guest loads, each with what it needs before it (the
# display and network drivers for the read-path boots, the disk and its file
# system for the backup directory of the write boots).
DRIVERS="bochs 8139cp virtio_pci virtio_blk crc32c_generic ext4"

die() { echo "qemu test: $*" >&2; exit 1; }

# The processor time (clock ticks) process $1 and its children have used:
# a guest that boots slowly on a loaded host still uses some; a hung one that
# waits for nothing uses none.
cpu_time() {
  local p total=0 t
  for p in "$1" $(pgrep -P "$1" 2> /dev/null || true); do
    t=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2> /dev/null || true)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# watched FILES -- COMMAND...: runs COMMAND, ending it (SIGTERM, then SIGKILL)
# when none of FILES (the serial ports' files, the server's progress count)
# changed (in size, or replaced: the progress count) and COMMAND and its
# children (QEMU) used no processor time for STALL_TIMEOUT seconds (a kernel
# booting with "quiet" prints nothing for minutes on a loaded host), or after
# BOOT_TIMEOUT seconds in all.
# Returns COMMAND's status, or 124 when it was ended (why: in $watch_verdict).
watched() {
  local files=() pid now last="" started=$SECONDS moved=$SECONDS status=0
  while [ "$1" != "--" ]; do files+=("$1"); shift; done
  shift
  watch_verdict=""
  "$@" &
  pid=$!
  while kill -0 "$pid" 2> /dev/null; do
    sleep 1
    now="$(stat -c '%s %i' "${files[@]}" 2> /dev/null | tr '\n' ' ' || true) $(cpu_time "$pid")"
    if [ "$now" != "$last" ]; then
      last=$now
      moved=$SECONDS
    fi
    if [ $((SECONDS - moved)) -ge "$STALL_TIMEOUT" ]; then
      watch_verdict="nothing moved for $STALL_TIMEOUT s"
    elif [ $((SECONDS - started)) -ge "$BOOT_TIMEOUT" ]; then
      watch_verdict="still running after $BOOT_TIMEOUT s"
    fi
    if [ -n "$watch_verdict" ]; then
      kill -TERM "$pid" 2> /dev/null || true
      for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2> /dev/null && sleep 1; done
      kill -KILL "$pid" 2> /dev/null || true
      wait "$pid" 2> /dev/null || true
      return 124
    fi
  done
  wait "$pid" || status=$?
  return $status
}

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
  append="console=ttyS0 panic=-1 quiet no_timer_check bbq.case=$name"  # no_timer_check: see write_boot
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
  watched "$console" "$report" -- "$QEMU" -M pc -accel tcg -m 256 -smp 1 -nodefaults -display none \
    -no-reboot -monitor none -serial "file:$console" -serial "file:$report" \
    -kernel "$dest/vmlinuz" -initrd "$work/initrd.gz" -append "$append" \
    -device "$vga" -device rtl8139,addr=03.0,romfile=,mac=52:54:00:12:34:56 \
    > "$work/$name.qemu.log" 2>&1 || status=$?
  tr -d '\r' < "$report" 2> /dev/null | sed -n 's/^@@ //p' > "$work/$name.report" || true
  sha=$(sha256sum < "$work/guest.rom" | cut -d' ' -f1)
  sha64k=$(sha256sum < "$work/guest-64k.rom" | cut -d' ' -f1)
  sed -e "s/@IMAGE_SHA256@/$sha/g" -e "s/@IMAGE_64K_SHA256@/$sha64k/g" "$expect/$name.txt" > "$work/$name.expected"
  if [ "$status" -eq 124 ]; then
    echo "qemu test: $name: the guest did not finish: $watch_verdict" >&2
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


prepare_write() {
  local work=$1 bbflash=$2 root busybox
  mkdir -p "$work/kernel"
  fetch_kernel "$work/kernel"
  dest=$(cat "$work/kernel/current")
  busybox=$(command -v busybox || true)
  [ -n "$busybox" ] || die "busybox is missing (Debian package busybox-static)"
  if ldd "$bbflash" > /dev/null 2>&1; then
    die "$bbflash is linked dynamically; the guest has no C library"
  fi
  command -v mkfs.ext4 > /dev/null && command -v debugfs > /dev/null || die "mkfs.ext4 or debugfs is missing (Debian package e2fsprogs)"
  root=$work/initrd-write-root
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,mod,etc,run,backup}
  cp "$busybox" "$root/bin/busybox"
  cp "$bbflash" "$root/bin/bbflash"
  cp "$dest"/modules/* "$root/mod/"
  cp "$here/guest_init.sh" "$root/init"
  # The machine's identity, the same at every boot (recovery records are bound to it).
  echo 5a56b1f1a5000000000000000000cafe > "$root/etc/machine-id"
  chmod 755 "$root/init" "$root/bin/bbflash"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 > "$work/initrd-write.gz"
  # SeaBIOS runs no option ROM of a PCI device: the simulated adapter's flash
  # holds a made-up BIOS, not code for the emulated CPU.
  printf '\0' > "$work/optionrom-exec-0"
}

# One boot of a write case (no_timer_check: on a loaded host the kernel's
# early check of the emulated timer's interrupt can time out under TCG and
# panic with "IO-APIC + timer doesn't work!", as seen here once): the device server starts QEMU with the adapters of
# MACHINE; the guest's "@@ " lines and the server's report go to $work/$case.report.
write_boot() {
  local label=$1 guest_case=$2 machine=$3 state=$4 disk=$5
  shift 5
  local console=$work/$case-$label.console serial=$work/$case-$label.serial status=0 started
  rm -f "$console" "$serial"
  started=$(date +%s)
  [ -n "${BBFLASH_QEMU_SERVER_TRACE:-}" ] && set -- "$@" --trace "$work/$case-$label.trace"
  rm -f "$work/$case-$label.progress"
  rm -rf "$work/$case-$label.before"
  cp -r "$state" "$work/$case-$label.before"
  watched "$console" "$serial" "$work/$case-$label.progress" -- \
    "$server" --machine "$machine" --state "$state" --progress "$work/$case-$label.progress" \
    --report "$work/$case-$label.server" --window-scale "$WINDOW_SCALE" "$@" -- \
    "$QEMU" -M pc -accel tcg -m 256 -smp 1 -nodefaults -display none -no-reboot -monitor none \
    -object memory-backend-memfd,id=mem,size=256M -numa node,memdev=mem \
    -fw_cfg name=etc/pci-optionrom-exec,file="$work/optionrom-exec-0" \
    -serial "file:$console" -serial "file:$serial" \
    -kernel "$dest/vmlinuz" -initrd "$work/initrd-write.gz" \
    -append "console=ttyS0 panic=-1 quiet no_timer_check bbq.case=$guest_case" \
    -drive "file=$disk,format=raw,if=none,id=backup" -device virtio-blk-pci,drive=backup,addr=04.0 \
    > "$work/$case-$label.qemu.log" 2>&1 || status=$?
  echo "qemu test: $case: boot $label: $(( $(date +%s) - started )) s" >&2
  if [ "$status" -eq 124 ]; then
    echo "qemu test: $case: boot $label: did not finish: $watch_verdict" >&2
    failed=yes
  elif [ "$status" -ne 0 ]; then
    echo "qemu test: $case: boot $label: the device server ended with status $status:" >&2
    cat "$work/$case-$label.qemu.log" >&2
    failed=yes
  fi
  echo "boot $label" >> "$work/$case.report"
  tr -d '\r' < "$serial" 2> /dev/null | sed -n 's/^@@ //p' >> "$work/$case.report" || true
  cat "$work/$case-$label.server" >> "$work/$case.report" 2> /dev/null || true
}

# bbflash-sim on the same machine, from its own state: its standard output
# must be the guest's bbflash's, line for line.
sim_run() {
  local label=$1 machine=$2 state=$3
  "$sim" --machine "$machine" --state "$state" > "$work/$case-$label.sim-out" 2> "$work/$case-$label.sim-err" || true
  sha256sum < "$work/$case-$label.sim-out" | cut -d' ' -f1
}

# host: lines: the guest's standard output (its sha256, reported by the guest)
# against bbflash-sim's, and the flash the server kept against bbflash-sim's.
compare_text() {
  local label=$1 sha=$2 got
  # The last boot's: the guest names its lines after its own case (update).
  got=$(sed -n "s/^[a-z]*: stdout sha256 //p" "$work/$case.report" | tail -n 1)
  if [ "$got" = "$sha" ]; then
    echo "host: $label: standard output equal to bbflash-sim's" >> "$work/$case.report"
  else
    echo "host: $label: standard output DIFFERS from bbflash-sim's" >> "$work/$case.report"
    echo "--- $label: bbflash-sim's standard output, then the guest's:" >&2
    cat "$work/$case-$label.sim-out" >&2
    tr -d '\r' < "$work/$case-$label.serial" 2> /dev/null | sed -n 's/^out| //p' >&2 || true
  fi
}

compare_flash() {
  local label=$1 ours=$2 theirs=$3 name
  for name in $(cd "$theirs" && ls adapter-*.bin); do
    if cmp -s "$ours/$name" "$theirs/$name"; then
      echo "host: $label: flash $name equal to bbflash-sim's" >> "$work/$case.report"
    else
      echo "host: $label: flash $name DIFFERS from bbflash-sim's: $(cmp "$ours/$name" "$theirs/$name" 2>&1 | head -n 1)" >> "$work/$case.report"
    fi
  done
}

# host: lines of the flash oracle (tests/oracle, by qemu_oracle_check): the
# flash boot LABEL left, judged by the rules of the image, the part and the
# board from what bbflash in the guest said of its run (the last boot's
# verdict lines) or, as CLAIM, what the boot was for ("restored": the flash
# the board had before the case's first boot, byte for byte); with PAGE, every
# page of that size whole (as before the boot or as written). A boot whose
# bbflash said nothing of an update (with PAGE, its pages are still judged),
# or whose last run was cut off (CLAIM "cut"), is judged by the boot after it.
oracle_check() {
  local label=$1 machine=$2 state=$3 claim=${4:-} page=${5:-} out serial
  serial=$work/$case-$1.serial
  if [ "$claim" = cut ]; then
    echo "host: $label: the run was cut off: the oracle judges the next boot" >> "$work/$case.report"
    return
  fi
  if [ -z "$claim" ]; then
    # The last verdict bbflash printed in this boot.
    out=$(tr -d '\r' < "$serial" 2> /dev/null | sed -n 's/^out| //p' |
      grep -E 'now up-to-date|Rom already programmed|not updated|not restored' | tail -n 2 || true)
    if grep -q 'now up-to-date\|Rom already programmed' <<< "$out"; then
      claim=written
    elif grep -q 'not updated' <<< "$out"; then
      claim=failed
      grep -q 'not restored' <<< "$out" && claim=failed-said-lost
    elif [ -n "$page" ]; then
      # Stopped before its verdict: its pages must still be whole.
      out=$("$oracle" "$machine" "$work/$case-start" "$work/$case-$label.before" "$state" unsaid "$page" 2>&1) || true
      echo "host: $label: bbflash said nothing of an update: $out; the oracle judges the next boot" >> "$work/$case.report"
      return
    else
      echo "host: $label: bbflash said nothing of an update: the oracle judges the next boot" >> "$work/$case.report"
      return
    fi
  fi
  out=$("$oracle" "$machine" "$work/$case-start" "$work/$case-$label.before" "$state" "$claim" ${page:+"$page"} 2>&1) || true
  echo "host: $label: $out" >> "$work/$case.report"
}

# The board twin bbflash wrote beside its first backup on the guest's disk
# (read with debugfs): bbflash-sim rehearsing the update on it, the restart
# coming back as in the guest, must print what bbflash printed and leave the
# flash as the server has it.
twin_check() {
  local label=$1 state=$2 disk=$3 dir twin part sha got
  dir=$work/$case-$label-twin
  rm -rf "$dir"
  mkdir -p "$dir/state"
  twin=$(debugfs -R "ls /" "$disk" 2> /dev/null | tr ' ' '\n' | grep '\.toml$' | sort | head -n 1)
  if [ -z "$twin" ]; then
    echo "host: $label: no board twin on the disk" >> "$work/$case.report"
    return
  fi
  part=$(sed -n 's/^contents = "\(.*\)"$/\1/p' <(debugfs -R "cat /$twin" "$disk" 2> /dev/null))
  debugfs -R "dump /$twin $dir/twin.toml" "$disk" > /dev/null 2>&1
  [ -n "$part" ] && debugfs -R "dump /$part $dir/$part" "$disk" > /dev/null 2>&1
  { echo 'restart = "returns"'; cat "$dir/twin.toml"; } > "$dir/rehearse.toml"
  "$sim" --machine "$dir/rehearse.toml" --state "$dir/state" > "$dir/out" 2> "$dir/err" || true
  sha=$(sha256sum < "$dir/out" | cut -d' ' -f1)
  got=$(sed -n "s/^[a-z]*: stdout sha256 //p" "$work/$case.report" | tail -n 1)
  if [ "$sha" = "$got" ] && cmp -s "$dir/state/adapter-00-05.bin" "$state/adapter-00-05.bin"; then
    echo "host: $label: the board twin's rehearsal prints what bbflash printed and leaves the same flash" >> "$work/$case.report"
  else
    echo "host: $label: the board twin's rehearsal DIFFERS (see $dir)" >> "$work/$case.report"
  fi
}

# A serial HDCP board whose top 1 KiB (the HDCP area, which the update does
# not own) holds data, not erased cells: $work/serial_hdcp_keys.toml.
hdcp_machine() {
  local machines=$1 board=$work/hdcp_board.bin i
  {
    cat "$machines/../../../examples/serial_old_start.bin"
    head -c $(( 0x1FC00 - $(stat -c %s "$machines/../../../examples/serial_old_start.bin") )) /dev/zero | tr '\0' '\377'
    for i in $(seq 0 1023); do printf "\\$(printf %03o $(( (i * 37 + 11) % 251 )))"; done
  } > "$board"
  [ "$(stat -c %s "$board")" -eq 131072 ] || die "the HDCP board image is not 128 KiB"
  sed -e "s|^contents = .*|contents = \"hdcp_board.bin\"|" "$machines/serial_hdcp.toml" > "$work/serial_hdcp_keys.toml"
  tail -c 1024 "$board" > "$work/hdcp_area.bin"
}

write_case() {
  work=$1 case=$2
  local expect=$3 machines=$6 state disk simstate sha
  server=$4 sim=$5 oracle=$7 failed=no
  dest=$(cat "$work/kernel/current")
  [ -f "$expect/$case.txt" ] || die "no expected report $expect/$case.txt"
  "$QEMU" -device help 2>&1 | grep -q '"x-pci-proxy-dev"' ||
    die "$QEMU has no x-pci-proxy-dev device (the test needs QEMU 7.2 as Debian 12 ships it)"
  state=$work/$case-state simstate=$work/$case-simstate disk=$work/$case.disk
  rm -rf "$state" "$simstate" "$work/$case.report" "$work/$case"-*.server "$work/$case-start" "$work/$case"-*.before
  mkdir -p "$state" "$simstate" "$work/$case-start"
  # The backup directory's disk: ext4, its root directory root's and 0755.
  rm -f "$disk"
  truncate -s 16M "$disk"
  mkfs.ext4 -q -F -E root_owner=0:0 -L bbflash-backup "$disk" > "$work/$case.mkfs.log" 2>&1 ||
    { cat "$work/$case.mkfs.log" >&2; die "mkfs.ext4 failed"; }
  case $case in
    list)
      write_boot list list "$machines/parallel.toml" "$state" "$disk"
      oracle_check list "$machines/parallel.toml" "$state" untouched
      ;;
    parallel|serial)
      local machine=$machines/parallel.toml
      if [ $case = serial ]; then
        hdcp_machine "$machines"
        machine=$work/serial_hdcp_keys.toml
      fi
      sha=$(sim_run update "$machine" "$simstate")
      write_boot update update "$machine" "$state" "$disk"
      compare_text update "$sha"
      oracle_check update "$machine" "$state"
      compare_flash update "$state" "$simstate"
      twin_check update "$state" "$disk"
      if [ $case = serial ]; then
        tail -c 1024 "$state/adapter-00-05.bin" | cmp -s - "$work/hdcp_area.bin" &&
          echo "host: update: the HDCP area is as before the run" >> "$work/$case.report" ||
          echo "host: update: the HDCP area is NOT as before the run" >> "$work/$case.report"
      fi
      if [ $case = parallel ]; then
        sha=$(sim_run again "$machine" "$simstate")
        write_boot again update "$machine" "$state" "$disk"
        compare_text again "$sha"
        oracle_check again "$machine" "$state"
        compare_flash again "$state" "$simstate"
      fi
      ;;
    powercut)
      # The power goes inside the serial chip erase of an HDCP chip, whose
      # 1 KiB HDCP area only the recovery record on the disk still holds; the
      # next boot's bbflash puts it back and updates.
      hdcp_machine "$machines"
      local machine=$work/serial_hdcp_keys.toml
      sim_run clean "$machine" "$simstate" > /dev/null
      write_boot cut update "$machine" "$state" "$disk" --cut erases:1+${BBFLASH_QEMU_CUT_MS:-300}
      oracle_check cut "$machine" "$state"
      # The cut came inside the erase: the HDCP area is no longer as it was.
      if tail -c 1024 "$state/adapter-00-05.bin" | cmp -s - "$work/hdcp_area.bin"; then
        echo "host: cut: the HDCP area is as before the run: the cut missed the erase" >> "$work/$case.report"
      else
        echo "host: cut: the HDCP area is not as before the run" >> "$work/$case.report"
      fi
      write_boot replay update "$machine" "$state" "$disk"
      # What the cut left depends on the instant it came: so does its backup's checksum.
      sed -i '/^boot replay/,$ s/SHA-256 [0-9a-f]\{64\}/SHA-256 (of what the cut left)/' "$work/$case.report"
      oracle_check replay "$machine" "$state"
      compare_flash replay "$state" "$simstate"
      ;;
    pagecut)
      # The power goes inside the write cycle of the 100th page of a page-write
      # part (no record: every byte of those pages is the update's); the next
      # boot's bbflash writes the whole image again.
      local machine=$machines/parallel.toml
      sim_run clean "$machine" "$simstate" > /dev/null
      write_boot cut update "$machine" "$state" "$disk" --cut pages:100+0
      oracle_check cut "$machine" "$state"
      if cmp -s "$state/adapter-00-05.bin" "$simstate/adapter-00-05.bin"; then
        echo "host: cut: the flash is already the clean update's: the cut missed the page writes" >> "$work/$case.report"
      else
        echo "host: cut: the flash is not the clean update's" >> "$work/$case.report"
      fi
      write_boot rewrite update "$machine" "$state" "$disk"
      sed -i '/^boot rewrite/,$ s/SHA-256 [0-9a-f]\{64\}/SHA-256 (of what the cut left)/' "$work/$case.report"
      oracle_check rewrite "$machine" "$state"
      compare_flash rewrite "$state" "$simstate"
      ;;
    bridge)
      # The example machine file of a permuted W29EE011 board on bus 1, as it
      # stands: the adapter behind a PCI-to-PCI bridge, whose bus and windows
      # the guest's firmware and kernel assign.
      local machine=$machines/../../../examples/permuted.toml
      sim_run update "$machine" "$simstate" > /dev/null
      write_boot update update "$machine" "$state" "$disk"
      oracle_check update "$machine" "$state"
      compare_flash update "$state" "$simstate"
      ;;
    stuck)
      # The example machine file of an AT29C010A board on bus 1 whose bit 1 at
      # 0x20 does not take a write, as it stands (behind a bridge): the
      # write's check finds it at the first page, the run fails and says how
      # to go back, no restart.
      local machine=$machines/../../../examples/stuck_cell.toml
      write_boot update update "$machine" "$state" "$disk"
      oracle_check update "$machine" "$state"
      ;;
    disturb)
      # The serial HDCP board, one of whose cells (0x4000) loses bit 0 after
      # its page was written and read back as good (the server's --disturb,
      # once 300 pages of 128 bytes were programmed: the page of 0x4000 is
      # about the 137th, the HDCP area's 8 pages first): only the verify of
      # the whole image finds it; the run fails, the HDCP area stays.
      hdcp_machine "$machines"
      local machine=$work/serial_hdcp_keys.toml
      write_boot update update "$machine" "$state" "$disk" --disturb 300:0x4000:0x01
      oracle_check update "$machine" "$state"
      tail -c 1024 "$state/adapter-00-05.bin" | cmp -s - "$work/hdcp_area.bin" &&
        echo "host: update: the HDCP area is as before the run" >> "$work/$case.report" ||
        echo "host: update: the HDCP area is NOT as before the run" >> "$work/$case.report"
      ;;
    restore)
      # --backup, an update, --restore of the backup in one boot: the board's
      # own flash again, byte for byte.
      local machine=$machines/parallel.toml
      write_boot restore restore "$machine" "$state" "$disk"
      oracle_check restore "$machine" "$state" restored
      ;;
    sigterm)
      # SIGTERM during the update's 100th page write: every page whole, the
      # configuration and driver_override put back; the next boot updates.
      local machine=$machines/parallel.toml
      write_boot sigterm sigterm "$machine" "$state" "$disk"
      oracle_check sigterm "$machine" "$state" "" 128
      write_boot again update "$machine" "$state" "$disk"
      sed -i '/^boot again/,$ s/SHA-256 [0-9a-f]\{64\}/SHA-256 (of what the signal left)/' "$work/$case.report"
      oracle_check again "$machine" "$state"
      ;;
    verifycut)
      # The power goes half a second after the last page write began (in the
      # verify); the next boot finds the image written.
      local machine=$machines/parallel.toml
      write_boot cut update "$machine" "$state" "$disk" --cut pages:512+500
      oracle_check cut "$machine" "$state"
      write_boot again update "$machine" "$state" "$disk"
      oracle_check again "$machine" "$state"
      ;;
    restorecut)
      # --backup, an update, then a --restore the power cuts in its 88th page
      # (page cycles counted from the boot's start: the update's 512 first);
      # the next boot restores the same backup again.
      local machine=$machines/parallel.toml
      write_boot cut restorecut "$machine" "$state" "$disk" --cut pages:600+0
      oracle_check cut "$machine" "$state" cut
      write_boot again restoreagain "$machine" "$state" "$disk"
      sed -i '/^boot again/,$ s/SHA-256 [0-9a-f]\{64\}/SHA-256 (of what the cut left)/' "$work/$case.report"
      oracle_check again "$machine" "$state" restored
      ;;
    *) die "unknown write case $case" ;;
  esac
  if [ $failed = yes ] || ! diff -u "$expect/$case.txt" "$work/$case.report"; then
    local kept=$work/failed-$case-$(date +%Y%m%d-%H%M%S)
    mkdir -p "$kept"
    cp "$work/$case"-* "$work/$case.report" "$kept/" 2> /dev/null || true
    rm -f "$kept/$case.disk"
    for f in "$work/$case"-*.console; do
      echo "--- $f, last 30 lines:" >&2
      tr -d '\r' < "$f" 2> /dev/null | tail -n 30 >&2 || true
    done
    die "$case: FAILED (logs kept in $kept)"
  fi
  echo "qemu test: $case: the report is as expected ($(wc -l < "$work/$case.report") lines)"
}

case ${1:-} in
  prepare) [ $# -ge 4 ] || die "usage: run.sh prepare WORK GUEST ROM..."; shift; prepare "$@" ;;
  boot) [ $# -eq 4 ] || die "usage: run.sh boot WORK CASE EXPECT_DIR"; boot "$2" "$3" "$4" ;;
  prepare-write) [ $# -eq 3 ] || die "usage: run.sh prepare-write WORK BBFLASH"; prepare_write "$2" "$3" ;;
  write) [ $# -eq 8 ] || die "usage: run.sh write WORK CASE EXPECT_DIR SERVER BBFLASH_SIM MACHINE_DIR ORACLE"
    write_case "$2" "$3" "$4" "$5" "$6" "$7" "$8" ;;
  *) die "usage: run.sh prepare WORK GUEST ROM... | run.sh boot WORK CASE EXPECT_DIR" ;;
esac
