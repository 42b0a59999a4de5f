// What the Linux backend offers beyond the seam.
#pragma once

// The folder that lists the PCI functions, /sys/bus/pci/devices unless a
// test gives a tree of its own. Forgets what the backend had opened and
// mapped; the next access starts again from the new folder.
void pc_linux_set_sysfs_root(const char* path);
