// Between the two same.cpp: called by the left one, calls the right one.
int middle(int n);
int rightSame(int n);
int middle(int n) { return rightSame(n) * 2; }
