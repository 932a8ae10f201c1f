/* Every relocation type the loader applies for AArch64, each against what
   GNU ld writes for it (both byte orders). far_value and small_value are
   weak absolute symbols, so the assembler leaves relocations against them. */
	.text
	.globl	asm_start
	.type	asm_start, %function
asm_start:
	adrp	x0, data_word
	add	x0, x0, :lo12:data_word
	ldrb	w1, [x0, :lo12:data_byte]
	ldrh	w1, [x0, :lo12:data_half]
	ldr	w1, [x0, :lo12:data_word]
	ldr	x1, [x0, :lo12:data_dword]
	ldr	q1, [x0, :lo12:data_quad]
	movz	x2, #:abs_g3:far_value
	movk	x2, #:abs_g2_nc:far_value
	movk	x2, #:abs_g1_nc:far_value
	movk	x2, #:abs_g0_nc:far_value
	movz	x3, #:abs_g0:small_value
	movz	x3, #:abs_g1:data_word
	movk	x3, #:abs_g0_nc:data_word
	movz	x4, #:abs_g2:data_word
	ldr	x5, data_dword
	adr	x6, data_word
	b.eq	other_code
	cbz	x0, other_code
	tbz	x0, #3, near_label
	bl	ext_function
	b	ext_function
	.weak	near_label
near_label:
	ret

	.section .text.other,"ax",%progbits
	.globl	other_code
other_code:
	ret

	.data
	.balign	16
data_quad:
	.quad	0, 0
data_dword:
	.xword	far_value
data_word:
	.word	data_word
data_half:
	.hword	small_value
data_byte:
	.byte	7
	.balign	8
	.xword	ext_function - .
	.word	ext_function - .
	.balign 4

	.weak	far_value
	.set	far_value, 0x123456789abc
	.weak	small_value
	.set	small_value, 0x1234
