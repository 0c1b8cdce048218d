/* The baseline of reload_bench: a plain DLL, one export and nothing of the C++ runtime. */
__declspec(dllexport) int plainWork(int value) { return value + 1; }
