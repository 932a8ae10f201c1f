/* A small library for the dynamic-library search tests. Built twice, as the
   first and the second library, with MODULE_ID 1 and 2. Both export the
   same names; the test executable exports one of them too. */
#ifdef _WIN32
#define MODULE_EXPORT __declspec(dllexport)
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

/* Exported by the executable and both libraries. */
MODULE_EXPORT int vexa_test_everywhere(void) { return MODULE_ID; }

/* Exported by both libraries only. */
MODULE_EXPORT int vexa_test_libraries_only(void) { return MODULE_ID; }

/* Exported by one library only. */
#if MODULE_ID == 1
MODULE_EXPORT int vexa_test_first_only(void) { return MODULE_ID; }
#else
MODULE_EXPORT int vexa_test_second_only(void) { return MODULE_ID; }
#endif

MODULE_EXPORT int vexa_test_module_data = MODULE_ID * 100;
