// What the kernel says about a running process: its resident memory, processor time and open
// descriptors, read from /proc for the fault and load tests.
#pragma once

#include <sys/types.h>

// VmRSS in KiB, -1 when the process is gone.
long resident_kib(pid_t pid);
// VmHWM, the most resident memory the process has had, in KiB; -1 when the process is gone.
long peak_resident_kib(pid_t pid);
// User and system time in seconds, -1 when the process is gone.
double cpu_seconds(pid_t pid);
// Entries of /proc/<pid>/fd, -1 when the process is gone.
int open_descriptors(pid_t pid);
// The most entries of /proc/<pid>/fd seen in samples a millisecond apart: a program that opens and
// closes a descriptor for each file shows its steady count, not a moment between two files.
int most_open_descriptors(pid_t pid, int samples = 50);

// Under the address sanitizer the program's memory holds shadow memory and freed blocks kept in
// quarantine: its resident size says nothing about the program's own needs.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool resident_figures_hold = false;
#else
inline constexpr bool resident_figures_hold = true;
#endif
