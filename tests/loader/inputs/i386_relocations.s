/* Relocation types of i386 that compiled C rarely shows (GOT loads with and
   without a base register, 16- and 8-bit fields), each against what GNU ld
   writes for it. */
	.text
	.globl	asm_start
	.type	asm_start, @function
asm_start:
	movl	ext_data, %eax
	movl	$data_word, %ecx
	call	ext_function
	call	ext_function@PLT
	call	.Lthunk
.Lthunk:
	popl	%ebx
	addl	$_GLOBAL_OFFSET_TABLE_+[.-.Lthunk], %ebx
	leal	data_word@GOTOFF(%ebx), %eax
	movl	ext_data@GOT(%ebx), %eax
	movl	ext_data@GOT, %edx
	call	*ext_function@GOT(%ebx)
	movl	data_word@GOT(%ebx), %eax
	ret

	.data
	.balign	4
data_word:
	.long	data_word
	.long	ext_function - .
	.word	small_value
	.byte	small_byte
	.byte	0

	.weak	small_value
	.set	small_value, 0x1234
	.weak	small_byte
	.set	small_byte, 0x56
