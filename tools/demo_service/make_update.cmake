# Makes the demo's update in OUT: a minisign key pair without a password, the linux-x86_64
# package (.tar.gz) holding version VERSION's installed folder, that is the program PROGRAM (the
# program linked as that version) with its notes, a small one for windows-x86_64 (.zip), and each
# package's signature (prehashed, checked with minisign after signing).
#
#   cmake -DOUT=<folder> -DMINISIGN=<minisign> -DVERSION=0.4.0 -DPROGRAM=<zarivo 0.4.0>
#         -P make_update.cmake
foreach(variable OUT MINISIGN VERSION PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make_update.cmake needs -D${variable}=...")
  endif()
endforeach()

set(stage ${OUT}/stage)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${stage}/zarivo-${VERSION})
file(WRITE ${stage}/zarivo-${VERSION}/README.txt
  "zarivo ${VERSION}（演示更新包）\n\n"
  "这个包由 zarivo-demo-service 在构建时生成，用于在本机演示检查更新、下载、签名校验、安装与重启。\n"
  "它是 ${VERSION} 版的安装文件夹：程序 zarivo 与本说明。\n\n"
  "本版更新：\n"
  "- 深度浮雕图层新增视差灵敏度调节\n"
  "- 修复多显示器下新闻小组件位置错乱的问题\n"
  "- 时间轴控制器按新闻故事分组\n")
file(WRITE ${stage}/zarivo-${VERSION}/VERSION "${VERSION}\n")
set(windows_stage ${OUT}/windows-stage)
file(MAKE_DIRECTORY ${windows_stage})
file(COPY ${stage}/zarivo-${VERSION} DESTINATION ${windows_stage})
# The installed folder of the version: the program keeps its execute bit (an empty PROGRAM: a
# script stands in, for builds without the program).
if(PROGRAM STREQUAL "")
  file(WRITE ${stage}/zarivo "#!/bin/sh\necho 'zarivo ${VERSION} (stand-in)'\n")
  file(COPY ${stage}/zarivo DESTINATION ${stage}/zarivo-${VERSION}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                        WORLD_EXECUTE)
  file(REMOVE ${stage}/zarivo)
else()
  file(COPY ${PROGRAM} DESTINATION ${stage}/zarivo-${VERSION})
  get_filename_component(program_name ${PROGRAM} NAME)
  if(NOT program_name STREQUAL "zarivo")
    file(RENAME ${stage}/zarivo-${VERSION}/${program_name} ${stage}/zarivo-${VERSION}/zarivo)
  endif()
endif()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${OUT} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${output}")
  endif()
endfunction()

set(linux zarivo-${VERSION}-linux-x86_64.tar.gz)
set(windows zarivo-${VERSION}-windows-x86_64.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUT}/${linux} zarivo-${VERSION}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/${windows} --format=zip zarivo-${VERSION}
                WORKING_DIRECTORY ${windows_stage} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage} ${windows_stage})

run(${MINISIGN} -G -W -f -p ${OUT}/update-key.pub -s ${OUT}/update-key.sec)
foreach(package ${linux} ${windows})
  run(${MINISIGN} -S -s ${OUT}/update-key.sec -m ${OUT}/${package} -x ${OUT}/${package}.minisig)
  run(${MINISIGN} -V -H -q -p ${OUT}/update-key.pub -m ${OUT}/${package} -x ${OUT}/${package}.minisig)
endforeach()
