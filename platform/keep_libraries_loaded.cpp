// Linked into the program in sanitizer builds only. A library unloaded before
// the leak check at exit (the GL driver goes when its display closes) leaves
// its blocks' stacks in an unknown module, which no suppression can name: here
// nothing is unloaded, so each block the check finds is named by the library
// that allocated it.
extern "C" int dlclose(void*) { return 0; }
