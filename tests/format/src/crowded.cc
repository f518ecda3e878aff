// Planted for the format check: the function below is not clang-format clean.
int crowded(int a,int b){return a+b;}
