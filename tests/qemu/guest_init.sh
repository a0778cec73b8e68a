#!/bin/busybox sh
# /init of the QEMU guest: runs the steps of one case (bbq.case= on the kernel
# command line) and writes the report to the second serial port, one "@@ " line
# per fact the host checks; everything else there is only for reading.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec > /dev/ttyS1 2>&1
mkdir -p /etc
echo 'root:x:0:0::/:/bin/sh' > /etc/passwd
echo 'nobody:x:65534:65534::/:/bin/sh' >> /etc/passwd
echo 'root:x:0:' > /etc/group
echo 'nogroup:x:65534:' >> /etc/group

VGA=0000:00:02.0
NIC=0000:00:03.0
PCI=/sys/bus/pci/devices

report() { echo "@@ $*"; }
config_sum() { sha256sum < "$PCI/$1/config" | cut -d' ' -f1; }
driver_of() { if [ -e "$PCI/$1/driver" ]; then basename "$(readlink "$PCI/$1/driver")"; else echo none; fi; }

load_driver() {
  for m in $(cat "/mod/$1.order"); do
    [ -e "/sys/module/$m" ] && continue  # loaded already, for another driver
    insmod "/mod/$m.ko" || report "insmod $m failed"
  done
}

# refusal LABEL BDF [COMMAND PREFIX...]: the guest program must refuse to open
# BDF, and the configuration of both devices must be as before. A prefix (su)
# takes the guest's command line as one argument.
refusal() {
  label=$1 bdf=$2
  shift 2
  report "refusal: $label"
  vga_before=$(config_sum $VGA) nic_before=$(config_sum $NIC)
  if [ $# -gt 0 ]; then
    "$@" "/bin/guest refuse $bdf"
  else
    /bin/guest refuse "$bdf"
  fi
  report "$label: exit status $?"
  if [ "$(config_sum $VGA)" = "$vga_before" ] && [ "$(config_sum $NIC)" = "$nic_before" ]; then
    report "$label: configuration unchanged"
  else
    report "$label: configuration CHANGED"
  fi
}

# The simulated adapter of the write boots (the first function with the
# adapter maker's vendor ID, wherever the kernel numbered it), and a mark its
# device server sees (a one-byte configuration read at 0xFF) to end a phase of the run.
SIM=
find_sim() {
  for d in $PCI/*; do
    [ "$(cat "$d/vendor")" = 0x5a56 ] && SIM=${d##*/} && break
  done
  # The path shows what the adapter sits behind (a bridge: its bus, then the adapter's).
  report "adapter: $(readlink -f "$PCI/$SIM" | sed 's|^/sys/devices/||')"
}
mark() { dd if=$PCI/$SIM/config of=/dev/null bs=1 skip=255 count=1 2> /dev/null; }
# The page write cycles the adapter's part has begun (the server answers a
# two-byte configuration read at 0xFE with their number).
pages() { dd if=$PCI/$SIM/config bs=2 skip=127 count=1 2> /dev/null | od -An -tu2 | tr -d ' '; }
# What a run must put back: the configuration and the driver_override.
held_state() { echo "$(config_sum $SIM) $(cat $PCI/$SIM/driver_override)"; }

# run LABEL ARGS...: bbflash with ARGS, its status and what it printed reported as LABEL.
run() {
  label=$1
  shift
  mark
  /bin/bbflash "$@" < /dev/null > /tmp/out 2> /tmp/err
  status=$?
  mark
  report "$label: exit status $status"
  tell_output "$label"
}
backups() {
  report "$1: backup directory: $(cd /backup && ls | grep -v lost+found |
    sed -e 's/-[0-9]\{8\}-[0-9]\{6\}\././' -e 's/-[0-9]\{8\}-[0-9]\{6\}-/-/' | sort | tr '\n' ' ')"
}
# The backup --backup made: the oldest ROM file in the directory.
first_backup() { ls /backup/*.rom | sort | head -n 1; }

mount_backup() {
  for d in virtio_pci virtio_blk crc32c_generic ext4; do load_driver $d; done
  mount -t ext4 /dev/vda /backup || report "the backup disk cannot be mounted"
}

# What bbflash printed: the platform's lines (standard error) as they stand, the
# updater's text (standard output) as its sha256 (the host compares it with
# bbflash-sim's), its verdict lines, and all of it for reading.
tell_output() {
  sed -e 's/-[0-9]\{8\}-[0-9]\{6\}\./-DATE-TIME./g' -e "s/^/@@ $1: stderr: /" /tmp/err
  report "$1: stdout sha256 $(sha256sum < /tmp/out | cut -d' ' -f1)"
  grep -E 'Restored|recovery record|already programmed|bytes (written|verified)|up-to-date|not updated' /tmp/out |
    sed "s/^/@@ $1: stdout: /"
  sed 's/^/out| /' /tmp/out
}

case_name=$(sed -n 's/.*bbq\.case=\([a-z]*\).*/\1/p' /proc/cmdline)
echo "guest: kernel $(uname -r), case $case_name, $(cat /proc/cmdline)"
report "case $case_name"

# The carried image is built for another chip than some boards' (a rehearsal
# on purpose): the update says so, where bbflash asks for it.
other_device=""
/bin/bbflash --help 2> /dev/null | grep -q -- '--image-for-other-device' && other_device=--image-for-other-device

case $case_name in
  main)
    # Nothing drives the display or the NIC: the access sequence goes through.
    refusal "as user nobody" $VGA su -s /bin/sh nobody -c
    /bin/guest sequence $VGA $NIC /guest.rom
    report "sequence: exit status $?"
    /bin/guest romfile $VGA /guest.rom
    # A process that holds the ROM moved, stopped by a signal or ending without a close.
    /bin/guest held $VGA signal
    /bin/guest held $VGA exit
    # Now a kernel driver owns each device; the display's claims it while a
    # process holds its ROM moved and mapped.
    /bin/guest held $VGA driver "for m in \$(cat /mod/bochs.order); do insmod /mod/\$m.ko; done"
    load_driver 8139cp
    report "display driver: $(driver_of $VGA), NIC driver: $(driver_of $NIC)"
    refusal "display driven by bochs-drm" $VGA
    refusal "NIC driven by 8139cp" $NIC
    # Locked down the way UEFI Secure Boot does it: nothing on the command line,
    # and securityfs not mounted (a minimal live system). The NIC, freed from
    # its driver, is the function asked for.
    echo $NIC > /sys/bus/pci/drivers/8139cp/unbind
    mount -t securityfs securityfs /sys/kernel/security
    echo integrity > /sys/kernel/security/lockdown
    report "lockdown: $(cat /sys/kernel/security/lockdown), NIC driver: $(driver_of $NIC)"
    umount /sys/kernel/security
    refusal "kernel locked down at run time, securityfs not mounted" $NIC
    ;;
  smallrom)
    # A 64 KiB ROM BAR: the kernel records the display's ROM as its 128 KiB
    # shadow, so the platform refuses to switch the ROM on at its own address
    # (the display's register BAR lies within 128 KiB of it), and the updater's
    # SetupAccess moves the ROM onto the frame buffer instead.
    /bin/guest setupaccess $VGA /guest-64k.rom
    /bin/guest romfile $VGA /guest-64k.rom
    ;;
  fbdev)
    # vga=0x317: the firmware frame buffer (vesafb) claims the display's memory.
    report "firmware frame buffer: $(grep vesafb /proc/iomem | sed 's/^ *//')"
    refusal "display under vesafb" $VGA
    ;;
  lockdown)
    # lockdown=integrity: configuration writes, resource maps and /dev/mem are closed.
    # First as a minimal system has it, without securityfs, then with it mounted.
    refusal "kernel locked down, securityfs not mounted" $VGA
    mount -t securityfs securityfs /sys/kernel/security
    report "lockdown: $(cat /sys/kernel/security/lockdown)"
    refusal "kernel locked down, securityfs mounted" $VGA
    # Past the preflight, the kernel refuses each write and mapping itself; the
    # platform says so and the configuration stays as it was.
    vga_before=$(config_sum $VGA)
    /bin/guest sequence-past-preflight $VGA $NIC /guest.rom
    report "past the preflight: exit status $?"
    [ "$(config_sum $VGA)" = "$vga_before" ] && report "past the preflight: configuration unchanged" ||
      report "past the preflight: configuration CHANGED"
    ;;
  list)
    # The adapter is the simulated PC's, served by the host's device server.
    find_sim
    mark
    /bin/bbflash --list < /dev/null > /tmp/out 2> /tmp/err
    status=$?
    mark
    report "list: exit status $status"
    tell_output list
    sed 's/^/@@ list: stdout: /' /tmp/out
    ;;
  update)
    # The backup directory on the persistent disk; bbflash as a user runs it.
    find_sim
    mount_backup
    # Nobody at a terminal answers a confirmation: --yes, where bbflash has one.
    yes=""
    /bin/bbflash --help 2> /dev/null | grep -q -- '--yes' && yes=--yes
    yes="$yes $other_device"
    mark
    /bin/bbflash --backup-dir /backup $yes < /dev/null > /tmp/out 2> /tmp/err
    status=$?
    mark
    report "update: exit status $status"
    tell_output update
    report "update: backup directory: $(cd /backup && ls | grep -v lost+found |
      sed -e 's/-[0-9]\{8\}-[0-9]\{6\}\././' -e 's/-[0-9]\{8\}-[0-9]\{6\}-/-/' | sort | tr '\n' ' ')"
    umount /backup
    ;;
  restore)
    # --backup, an update, then --restore of that backup: the host finds the
    # board's own flash again, byte for byte.
    find_sim
    mount_backup
    run backup --backup --backup-dir /backup
    run update --backup-dir /backup --yes $other_device
    run restore --restore "$(first_backup)" --backup-dir /backup --yes
    backups restore
    umount /backup
    ;;
  restorecut)
    # The same, and the host cuts the power inside the restore's page writes.
    find_sim
    mount_backup
    run backup --backup --backup-dir /backup
    run update --backup-dir /backup --yes $other_device
    sync
    run restore --restore "$(first_backup)" --backup-dir /backup --yes
    umount /backup
    ;;
  restoreagain)
    # After a cut restore: the same backup restored again.
    find_sim
    mount_backup
    run restore --restore "$(first_backup)" --backup-dir /backup --yes
    umount /backup
    ;;
  sigterm)
    # SIGTERM to bbflash once its part has begun the 100th page write: the
    # page in hand completes (the host checks that every page is whole), and
    # the configuration and driver_override are as before the run.
    find_sim
    mount_backup
    before=$(held_state)
    mark
    /bin/bbflash --backup-dir /backup --yes $other_device < /dev/null > /tmp/out 2> /tmp/err &
    pid=$!
    # Looked at a few times a second: a loop without a pause would take the
    # guest's one processor from bbflash (each look is a dd and an od).
    while kill -0 $pid 2> /dev/null && [ "$(pages)" -lt 100 ]; do sleep 0.2; done
    kill -TERM $pid
    at=$(pages)
    if [ "$at" -ge 100 ] && [ "$at" -lt 512 ]; then
      report "sigterm: sent while the part was at page 100-511"
    else
      report "sigterm: sent at page $at, not during the page writes"
    fi
    wait $pid
    status=$?
    mark
    report "sigterm: exit status $status"
    tell_output sigterm
    if [ "$(held_state)" = "$before" ]; then
      report "sigterm: configuration and driver_override as before the run"
    else
      report "sigterm: configuration or driver_override CHANGED: $before / $(held_state)"
    fi
    umount /backup
    ;;
  *)
    report "unknown case"
    ;;
esac

report "end"
if [ -x /bin/guest ]; then
  /bin/guest drain
else
  exec > /dev/console 2>&1  # the last close of the report's port waits until it is sent
fi
sync
poweroff -f
