# The tuner reader's transport-stream splitter.
fuzz_library_copy(kestrix_core)
fuzz_target(fuzz_tsdemux LIBS fuzz_kestrix_core)
