# cmake -P zip.cmake SRC=<dir> OUT=<file.zip> DIRS="templates;static"
# Packs the listed folders of SRC into OUT reproducibly: names in byte order,
# no extra attributes (-X), no directory entries (-D), one fixed time stamp.
set(stage "${OUT}.stage")
file(REMOVE_RECURSE "${stage}")
set(files)
foreach(dir ${DIRS})
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${SRC}" "${SRC}/${dir}/*")
  list(APPEND files ${found})
endforeach()
list(SORT files COMPARE STRING)
foreach(f ${files})
  get_filename_component(sub "${f}" DIRECTORY)
  file(COPY "${SRC}/${f}" DESTINATION "${stage}/${sub}")
  execute_process(COMMAND touch -h -d "2000-01-01 00:00:00 UTC" "${stage}/${f}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE "${OUT}")
execute_process(COMMAND zip -X -D -q "${OUT}" ${files} WORKING_DIRECTORY "${stage}" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${stage}")
