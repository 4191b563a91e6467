# cmake -DIN=FILE -DOUT=FILE.gz -P gzip.cmake
# gzip -n leaves the name and time stamp out of the header, so equal input gives equal output.
execute_process(COMMAND gzip -9 -n -c INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip ${IN}: ${status}")
endif()
