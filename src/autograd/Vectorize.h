#pragma once
// OSTREL_VECTOR_CLONES marks an element-wise hot loop to be compiled twice: for
// the baseline x86-64 the package targets, and for x86-64-v3 (AVX2 and FMA), picked
// at load time on processors that have it. The arithmetic is the same in both:
// fused multiply-adds appear only where the source writes std::fma (contraction is
// off), and no floating-point reduction is reordered, so results are identical
// whichever version runs.
//
// OSTREL_WIDE_VECTOR_CLONES adds a third version for x86-64-v4 (AVX-512), for
// copy and element-wise loops over rows of tens of values, which its 16-float
// registers move in half the instructions.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__) && !defined(OSTREL_NO_CLONES)
#define OSTREL_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#define OSTREL_WIDE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define OSTREL_VECTOR_CLONES
#define OSTREL_WIDE_VECTOR_CLONES
#endif

// The same for a function template (the element-wise op loops). Clang cannot
// clone templates, so its builds compile them once for the baseline; the results
// are the same either way, for the reasons above.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) && !defined(OSTREL_NO_CLONES)
#define OSTREL_TEMPLATE_CLONES OSTREL_VECTOR_CLONES
#else
#define OSTREL_TEMPLATE_CLONES
#endif
