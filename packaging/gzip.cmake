# cmake -DIN=<file> -DOUT=<file.gz> -P gzip.cmake: OUT becomes IN compressed with gzip -9n.
execute_process(COMMAND gzip -9nc ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    file(REMOVE ${OUT}.tmp)
    message(FATAL_ERROR "gzip -9nc ${IN} failed: ${rc}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
