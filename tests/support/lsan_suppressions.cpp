// TagLib 1.13's File constructors allocate their private data with plain new before reading;
// when BudgetStream throws GuardTripped out of such a constructor, that data is never freed
// (measured: 24 bytes for the MP4 nesting, 316 for the Musepack size, 2168 for the WavPack
// loop). The tests trip the budget on purpose, so LeakSanitizer is told to ignore allocations
// made inside TagLib; a TagLib object the plugin itself leaks is still reported, because it
// is allocated from the plugin's own code.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libtag.so\n"; }
