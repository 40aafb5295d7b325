// A Windows program without a manifest: what a setup program built without
// one looks like, for the checks that refuse it.
int main() { return 0; }
