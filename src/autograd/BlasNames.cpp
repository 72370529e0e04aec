// The BLAS routines the engine's products call (through Eigen's BLAS back end:
// general matrix-matrix and matrix-vector products only), under the names PyPI's
// scipy-openblas32 exports: every name of that library carries a scipy_ prefix.
// Compiled in only when the build links that library (OSTREL_SCIPY_OPENBLAS);
// with any other BLAS the routines keep their own names and this file is empty.
// The engine's symbols are hidden, so these names never stand in for another
// library's in the process.

#ifdef OSTREL_SCIPY_OPENBLAS

extern "C" {

void scipy_sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const float* alpha,
                  const float* a, const int* lda, const float* b, const int* ldb, const float* beta, float* c,
                  const int* ldc);
void scipy_sgemv_(const char* trans, const int* m, const int* n, const float* alpha, const float* a, const int* lda,
                  const float* x, const int* incx, const float* beta, float* y, const int* incy);

// Declared returning int by Eigen (the reference BLAS's convention); the value is never read.
int sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const float* alpha,
           const float* a, const int* lda, const float* b, const int* ldb, const float* beta, float* c,
           const int* ldc) {
  scipy_sgemm_(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  return 0;
}

int sgemv_(const char* trans, const int* m, const int* n, const float* alpha, const float* a, const int* lda,
           const float* x, const int* incx, const float* beta, float* y, const int* incy) {
  scipy_sgemv_(trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
  return 0;
}

}  // extern "C"

#endif  // OSTREL_SCIPY_OPENBLAS
