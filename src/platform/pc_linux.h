// What the Linux backend offers beyond the seam.
#pragma once

// The sysfs tree, /sys unless a test gives one of its own (its
// bus/pci/devices lists the functions). Puts back what the backend changed
// and forgets what it had opened, mapped and claimed; the next access
// starts again from the new tree.
void pc_linux_set_sysfs_root(const char* path);

// Why a root or user process was refused the adapters, for an error of
// opening, mapping or granting them (errno), or null when the error's own
// text says it: a user, a read-only /sys, a container, a kernel in
// lockdown (its mode; "" when not locked down, null when it does not say).
const char* pc_linux_refusal(int error, bool root, bool container, const char* lockdown);
