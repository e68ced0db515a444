/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* What a current tree's start-up files add to a shared library beyond the 2020 snapshot's, for
 * the checks to accept: the note that asks the loader to pad segments to the page size (type 5,
 * from crt_pad_segment.o), and a second finaliser in .fini_array. */
    .section .note.android.pad_segment,"a",%note
    .balign 4
    .long 2f-1f
    .long 3f-2f
    .long 5
1:  .ascii "Android\0"
2:  .long 1
3:

    .text
    .thumb
    .thumb_func
    .type otp_second_finaliser, %function
otp_second_finaliser:
    bx lr

    .section .fini_array,"aw",%fini_array
    .balign 4
    .long otp_second_finaliser

    .section .note.GNU-stack,"",%progbits
