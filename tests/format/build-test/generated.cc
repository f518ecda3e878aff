// A build folder is not checked.
int generated(int a,int b){return a+b;}
