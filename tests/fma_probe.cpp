// Compiled with contraction on and FMA allowed, so that its object code holds
// an FMA instruction: proves that check_no_fma.cmake can see one.
double fmaProbe(double a, double b, double c) { return a * b + c; }
