# Runs one libFuzzer binary for a bounded time on an empty corpus plus the seeds.
# Variables: FUZZER, CORPUS_DIR, SEED_DIR, ARTIFACT_DIR, SECONDS, MAX_LEN.
file(REMOVE_RECURSE "${CORPUS_DIR}")
file(MAKE_DIRECTORY "${CORPUS_DIR}" "${ARTIFACT_DIR}")
set(corpora "${CORPUS_DIR}")
if(IS_DIRECTORY "${SEED_DIR}")
  list(APPEND corpora "${SEED_DIR}")
endif()
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=10
          -max_len=${MAX_LEN} -print_final_stats=1 "-artifact_prefix=${ARTIFACT_DIR}/"
          ${corpora}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input that failed is in ${ARTIFACT_DIR}")
endif()
