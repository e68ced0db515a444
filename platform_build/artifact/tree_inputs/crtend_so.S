/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* The platform's crtend_so.o closes the link; on 32-bit ARM all it adds is the mark that the
 * library needs no executable stack. */
    .section .note.GNU-stack,"",%progbits
