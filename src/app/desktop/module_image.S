// The desktop shell's module (fenndb-desktop), carried by the executable
// as it was built beside it; loaded when desktop mode starts.
	.section .rodata.fenndb_desktop_module,"a"
	.balign 64
	.globl fenndb_desktop_module_begin
	.hidden fenndb_desktop_module_begin
fenndb_desktop_module_begin:
	.incbin FENNDB_DESKTOP_MODULE
	.globl fenndb_desktop_module_end
	.hidden fenndb_desktop_module_end
fenndb_desktop_module_end:
	.section .note.GNU-stack,"",@progbits
