// A shared library that opens but lacks nearly every function kest calls: given
// the file name of a library kest opens at run time, it stands for a version of
// that library which is there but older (or built without a part kest uses).
// The initialisers it does have let kest get past opening it, as it would with a
// real library that lacks only a later function.

extern "C" {

int git_libgit2_init() { return 1; }
int curl_global_init(long) { return 0; }

}
