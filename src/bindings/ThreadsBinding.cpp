/*
 * Lets Python set and read the engine's thread count, either for the whole process or for the
 * calling thread alone.
 */
#include "autograd/EngineThreads.h"
#include "bindings/BindingRegistry.h"

namespace varnik::bindings {

// One Python function covers two engine setters, chosen by this_thread; the default False selects
// the process-wide one. The number is passed on without a range check here. get_num_threads binds
// the engine function directly, so it answers for the thread that calls it.
void bind_threads(py::module_& m) {
  m.def(
      "set_num_threads",
      [](int num_threads, bool this_thread) {
        if (this_thread) {
          autograd::set_thread_engine_threads(num_threads);
        } else {
          autograd::set_engine_threads(num_threads);
        }
      },
      py::arg("num_threads"), py::arg("this_thread") = false,
      "\nSet how many threads the engine uses for convolutions and matrix products.\n\n"
      "Args:\n"
      "  num_threads: Thread count, from 1 to 256. The default is the number of\n"
      "    cores available to the process (OMP_NUM_THREADS when it is set).\n"
      "  this_thread: Set the count of the calling thread only, which then wins\n"
      "    over the process-wide count on that thread. Use it to train several\n"
      "    models on several Python threads with one engine thread each.\n");
  m.def("get_num_threads", &autograd::engine_threads,
        "\nReturn how many threads the engine uses for work started on the calling thread.\n");
}

OSTREL_BINDING(Stage::Foundation, 1, bind_threads)

}  // namespace varnik::bindings
