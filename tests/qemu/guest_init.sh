#!/bin/busybox sh
# /init of the QEMU guest: runs the steps of one case (bbq.case= on the kernel
# command line) and writes the report to the second serial port, one "@@ " line
# per fact the host checks; everything else there is only for reading.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec > /dev/ttyS1 2>&1

VGA=0000:00:02.0
NIC=0000:00:03.0
PCI=/sys/bus/pci/devices

report() { echo "@@ $*"; }
config_sum() { sha256sum < "$PCI/$1/config" | cut -d' ' -f1; }
driver_of() { if [ -e "$PCI/$1/driver" ]; then basename "$(readlink "$PCI/$1/driver")"; else echo none; fi; }

load_driver() {
  for m in $(cat "/mod/$1.order"); do
    insmod "/mod/$m.ko" || report "insmod $m failed"
  done
}

# refusal LABEL BDF [COMMAND PREFIX...]: the guest program must refuse to open
# BDF, and the configuration of both devices must be as before.
refusal() {
  label=$1 bdf=$2
  shift 2
  vga_before=$(config_sum $VGA) nic_before=$(config_sum $NIC)
  "$@" /bin/guest refuse "$bdf"
  report "$label: exit status $?"
  if [ "$(config_sum $VGA)" = "$vga_before" ] && [ "$(config_sum $NIC)" = "$nic_before" ]; then
    report "$label: configuration unchanged"
  else
    report "$label: configuration CHANGED"
  fi
}

case_name=$(sed -n 's/.*bbq\.case=\([a-z]*\).*/\1/p' /proc/cmdline)
echo "guest: kernel $(uname -r), case $case_name, $(cat /proc/cmdline)"
report "case $case_name"

case $case_name in
  main)
    /bin/guest romfile $VGA /guest.rom
    ;;
  *)
    report "unknown case"
    ;;
esac

report "end"
sync
poweroff -f
