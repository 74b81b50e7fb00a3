// The end of the one-way calls (see left/same.cpp).
int rightSame(int n);
int rightSame(int n) { return n - 1; }
