// Linked into an executable that links GTK or WebKit but never starts a window, so that the
// address build records its allocation stacks in full (defaults.c looks for this definition).
__attribute__((visibility("default"), used)) const int vlm_full_allocation_stacks = 1;
