/* Calls into the system's DLLs through import pointers (dllimport: the code
   reads "__imp_" cells), and a variable one of them exports. Built for
   Windows only. */
#include <windows.h>

/* The C runtime's headers make _fmode a function call; the DLL exports the
   variable itself. */
#undef _fmode
__declspec(dllimport) extern int _fmode;
__declspec(dllimport) size_t strlen(const char *);

int fixture_imported_length(const char *text) { return (int)strlen(text) + lstrlenA(text); }
int fixture_imported_mode(void) { return _fmode; }
unsigned fixture_process_id(void) { return GetCurrentProcessId(); }

/* A pointer to an imported function, kept in data. */
static DWORD(WINAPI *volatile pid_function)(void) = GetCurrentProcessId;
unsigned fixture_process_id_through_data(void) { return pid_function(); }
