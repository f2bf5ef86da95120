/* Four symbols that code compiled by MSVC (oneMKL's static libraries) expects
 * from the MSVC runtime, for the mingw-w64 link of the Windows DLL.
 *
 * __chkstk: the stack probe MSVC calls for frames over a page; libgcc's
 *   ___chkstk_ms has the same contract (size in RAX, probes, keeps RSP).
 * __security_cookie / __security_check_cookie: the /GS stack canary. The
 *   check compares RCX with the cookie and must leave RAX (the caller's return
 *   value) alone; a mismatch means a smashed stack, so it traps.
 * __guard_dispatch_icall_fptr: Control Flow Guard's indirect-call hook; the
 *   target is in RAX and, with no guard, the hook just jumps there.
 * _setjmp: the static POSIX-threads library was built for the older C
 *   runtime, which names setjmp so; the UCRT's is __intrinsic_setjmp, with the
 *   same arguments (buffer, frame), so a tail jump keeps the caller's frame. */
    .text
    .globl __chkstk
__chkstk:
    jmp ___chkstk_ms

    .globl __security_check_cookie
__security_check_cookie:
    cmpq __security_cookie(%rip), %rcx
    jne 1f
    ret
1:  ud2

    .globl _setjmp
_setjmp:
    jmp __intrinsic_setjmp

kavro_guard_dispatch_icall:
    jmp *%rax

    .data
    .balign 8
    .globl __security_cookie
__security_cookie:
    .quad 0x00002B992DDFA232

    .globl __guard_dispatch_icall_fptr
__guard_dispatch_icall_fptr:
    .quad kavro_guard_dispatch_icall
