# Shared compile settings for our own targets. Third-party headers come in as
# system includes (imported targets), so warnings stay about our code only.
add_library(quorvi_options INTERFACE)
target_compile_options(quorvi_options INTERFACE -Wall -Wextra)
if(QUORVI_WERROR)
  target_compile_options(quorvi_options INTERFACE -Werror)
endif()
target_compile_definitions(quorvi_options INTERFACE
  QUORVI_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED
)
if(QUORVI_UNITY)
  # In a batch every source is an included file, where GCC reads an internal type in a
  # coroutine frame as a header's type leaking out; the batch is still one unit.
  target_compile_options(quorvi_options INTERFACE -Wno-subobject-linkage)
endif()
if(QUORVI_TEST_HOOKS)
  target_compile_definitions(quorvi_options INTERFACE QUORVI_TEST_HOOKS=1)
endif()
if(QUORVI_SANITIZE)
  # vptr stays off: JavaScriptCore and our programs both export the same shared_ptr
  # helper, so the engine's own objects reach our checked copy and trip the check.
  set(_quorvi_sanitize -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
  # The instrumentation makes GCC's flow warnings misfire inside Boost; the plain build
  # keeps them (and -Werror).
  target_compile_options(quorvi_options INTERFACE ${_quorvi_sanitize} -fno-omit-frame-pointer
    -Wno-maybe-uninitialized)
  target_link_options(quorvi_options INTERFACE ${_quorvi_sanitize})
endif()
