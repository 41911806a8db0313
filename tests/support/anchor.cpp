// Defines a single global int with external linkage, initialised to zero.
int vantorel_testing_anchor = 0;
