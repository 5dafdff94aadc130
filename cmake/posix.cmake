# What the POSIX backends may use beyond POSIX.1-2008, asked of this system
# once at configure time and written to posixcalls.hpp in the build tree.
# Each call is used only where it is found, with a POSIX way where it is
# not. EMP_PORTABLE turns every one of them off, so that the POSIX way is
# built and tested on a system that has them all.
#
# A result can be forced, as for any such check: -DEMP_FOUND_PPOLL=0.

include(CheckCXXSymbolExists)

option(EMP_PORTABLE "Use no call beyond POSIX.1-2008 (but flock), as on a system without them" OFF)

# NAME: the call or macro; HEADER: where it is declared; USE and ELSE: what
# it is used for, and what is done without it.
function(emp_extra name header use else)
  string(TOUPPER ${name} id)
  check_cxx_symbol_exists(${name} "${header}" EMP_FOUND_${id})
  if(EMP_FOUND_${id} AND NOT EMP_PORTABLE)
    set(EMP_HAVE_${id} 1 PARENT_SCOPE)
    message(STATUS "emp: ${name}: used (${use})")
  elseif(EMP_FOUND_${id})
    set(EMP_HAVE_${id} 0 PARENT_SCOPE)
    message(STATUS "emp: ${name}: found, off (EMP_PORTABLE): ${else}")
  else()
    set(EMP_HAVE_${id} 0 PARENT_SCOPE)
    message(STATUS "emp: ${name}: not found: ${else}")
  endif()
endfunction()

emp_extra(copy_file_range unistd.h
  "a delete's unchanged records copied in the kernel"
  "a delete copies every record through memory")
emp_extra(ppoll poll.h
  "the wait for a key with the signal mask swapped in one step"
  "pselect with the signal mask swapped in one step")
emp_extra(SIGRTMIN signal.h
  "the real-time signals SIGRTMIN to SIGRTMAX are caught like SIGTERM"
  "every signal number past the named ones that the system accepts is caught")
emp_extra(F_SETPIPE_SZ fcntl.h
  "a listing into a pipe first makes the pipe 1 MiB, so that it waits on the reader less often"
  "a listing into a pipe writes into the pipe as it is")
emp_extra(sched_getaffinity sched.h
  "a listing spreads its formatting over the CPUs this process may run on"
  "a listing spreads its formatting over the CPUs the system has")
emp_extra(F_FULLFSYNC fcntl.h
  "every sync asks the drive to empty its cache, fsync where refused"
  "every sync is fsync")
emp_extra(F_OFD_SETLK fcntl.h
  "a listing's scan lock belongs to its open file, as flock's locks do"
  "a listing's scan lock is an fcntl lock of the process")

emp_extra(FS_IOC_GETFLAGS "sys/ioctl.h;linux/fs.h"
  "a delete's new file is given the old one's file flags (chattr)"
  "file flags are not looked at; a delete's new file has none of its own")

# Extended attributes with Linux's calls (macOS has calls of the same names
# that take more arguments): a delete's new file is given the old one's
# attributes, ACLs among them, and a replacement file left by a killed pass
# is known by a mark of its own.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <sys/xattr.h>
int main() {
  char b[8];
  return static_cast<int>(flistxattr(0, b, 8) + fgetxattr(0, \"user.x\", b, 8) +
                          fsetxattr(0, \"user.x\", b, 1, 0) + fremovexattr(0, \"user.x\") +
                          lgetxattr(\"x\", \"user.x\", b, 8));
}" EMP_FOUND_XATTR)
if(EMP_FOUND_XATTR AND NOT EMP_PORTABLE)
  set(EMP_HAVE_XATTR 1)
  message(STATUS "emp: xattr calls: used (a delete's new file keeps the old one's ACLs and attributes; leftovers known by a mark)")
elseif(EMP_FOUND_XATTR)
  set(EMP_HAVE_XATTR 0)
  message(STATUS "emp: xattr calls: found, off (EMP_PORTABLE): attributes and ACLs are not seen, and a delete's new file has none")
else()
  set(EMP_HAVE_XATTR 0)
  message(STATUS "emp: xattr calls: not found: attributes and ACLs are not seen, and a delete's new file has none")
endif()

# flock is on every system this program builds for (Linux, macOS, the BSDs),
# and the lock tests observe flock locks, so EMP_PORTABLE keeps it.
check_cxx_symbol_exists(flock sys/file.h EMP_FOUND_FLOCK)
if(EMP_FOUND_FLOCK)
  set(EMP_HAVE_FLOCK 1)
  message(STATUS "emp: flock: used (locks held by the open file, not the process)")
else()
  set(EMP_HAVE_FLOCK 0)
  message(STATUS "emp: flock: not found: fcntl record locks on the whole file")
endif()

set(EMP_GENERATED ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/posixcalls.hpp.in ${EMP_GENERATED}/posixcalls.hpp)
