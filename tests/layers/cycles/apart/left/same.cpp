// Calls go one way: left/same.cpp, middle.cpp, right/same.cpp. Named by
// file name alone, the two same.cpp would be one file and middle.cpp would
// seem to call it back.
int middle(int n);
int leftSame(int n);
int leftSame(int n) { return middle(n) + 1; }
