# Writes the two forwarders of the Java layer, KelpraNatives.java and SampleNatives.java, from one
# list: the methods of the Natives interface. Each forwarder calls the static native of the same
# name on its bridge class; a method that the bridge class does not declare throws
# UnsupportedOperationException instead. The forwarders are checked in (an Android app compiles
# the sources as they are), and a test runs this script with CHECK to see that they are current.
#
#   cmake -DSOURCE_DIR=<repository> [-DOUTPUT_DIR=<dir>] [-DCHECK=ON] -P layers/java/natives.cmake
#
# OUTPUT_DIR defaults to the package folder in the source tree. With CHECK the files are written
# to OUTPUT_DIR and compared with the checked-in ones; a difference fails and says what to run.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "natives.cmake: pass -DSOURCE_DIR=<the repository's top folder>")
endif()
set(package_dir "${SOURCE_DIR}/layers/java/com/karvello/reader")
if(NOT OUTPUT_DIR)
  set(OUTPUT_DIR "${package_dir}")
endif()
set(limit 100)  # the Java sources' line length

# Appends ITEMS to the text in OUT_VAR, joined by SEP, starting with FIRST and ending with LAST,
# breaking lines before an item that would pass the limit; a broken line starts with INDENT.
function(wrap out_var first sep last indent)
  set(text "${first}")
  string(REGEX REPLACE ".*\n" "" line "${first}")
  list(LENGTH ARGN count)
  set(i 0)
  foreach(item IN LISTS ARGN)
    math(EXPR i "${i} + 1")
    if(i EQUAL count)
      set(tail "${last}")
    else()
      set(tail "${sep}")
      string(STRIP "${tail}" tail)
    endif()
    string(LENGTH "${line}${item}${tail}" width)
    if(width GREATER limit AND NOT line MATCHES "[(]$|^ *$")
      string(REGEX REPLACE " +$" "" text "${text}")
      string(REGEX REPLACE " +$" "" line "${line}")
      string(APPEND text "\n${indent}")
      set(line "${indent}")
    endif()
    if(i EQUAL count)
      string(APPEND text "${item}${last}")
    else()
      string(APPEND text "${item}${sep}")
      string(APPEND line "${item}${sep}")
    endif()
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The interface's methods: "<return type> <name>(<parameters>)", one list entry each.
file(READ "${package_dir}/Natives.java" natives)
string(REGEX REPLACE "/[*]([^*]|[*]+[^*/])*[*]+/" "" natives "${natives}")
string(REGEX REPLACE "//[^\n]*" "" natives "${natives}")
if(NOT natives MATCHES "interface Natives {(.*)}[ \t\r\n]*$")
  message(FATAL_ERROR "natives.cmake: no 'interface Natives { ... }' in ${package_dir}/Natives.java")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " body "${CMAKE_MATCH_1}")
string(REGEX REPLACE " *; *$" "" body "${body}")
set(methods)
foreach(declaration IN LISTS body)  # the list separator is Java's ';'
  string(STRIP "${declaration}" declaration)
  if(NOT declaration MATCHES "^([A-Za-z_][A-Za-z0-9_.]*(\\[\\])*) ([A-Za-z_][A-Za-z0-9_]*) ?[(](.*)[)]$")
    message(FATAL_ERROR "natives.cmake: Natives.java: not a plain method: '${declaration}'")
  endif()
  set(method "${CMAKE_MATCH_3}")
  list(APPEND methods "${method}")
  set(return_${method} "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" parameters "${CMAKE_MATCH_4}")
  set(parameters_${method})
  set(arguments_${method})
  foreach(parameter IN LISTS parameters)
    string(STRIP "${parameter}" parameter)
    string(REGEX MATCH "[A-Za-z0-9_]+$" argument "${parameter}")
    list(APPEND parameters_${method} "${parameter}")
    list(APPEND arguments_${method} "${argument}")
  endforeach()
endforeach()

# Writes <CLASS>.java, forwarding to <bridge package>.ModuleControl in lib/java of the library
# named LIBRARY.
function(forwarder class bridge_package library)
  set(bridge "${SOURCE_DIR}/lib/java/${bridge_package}/ModuleControl.java")
  string(REPLACE "/" "." bridge_class "${bridge_package}.ModuleControl")
  file(READ "${bridge}" bridge_text)
  set(missing)
  set(code "")
  foreach(method IN LISTS methods)
    set(return "${return_${method}}")
    wrap(signature "    @Override\n    public ${return} ${method}(" ", " ") {" "            "
      ${parameters_${method}})
    string(APPEND code "\n${signature}\n")
    if(bridge_text MATCHES "static native [^;(]* ${method}[(]")
      if(return STREQUAL "void")
        set(call "        ModuleControl.${method}(")
      else()
        set(call "        return ModuleControl.${method}(")
      endif()
      wrap(call "${call}" ", " ");" "                " ${arguments_${method}})
      string(APPEND code "${call}\n    }\n")
    else()
      list(APPEND missing "${method}")
      string(APPEND code "        throw missing(\"${method}\");\n    }\n")
    endif()
  endforeach()

  string(REPLACE ";" ", " missing_names "${missing}")
  if(missing)
    set(about "The natives of ${library}, through ${bridge_class}, which lacks ${missing_names}: \
they throw UnsupportedOperationException.")
    string(APPEND code "
    private static UnsupportedOperationException missing(String method) {
        return new UnsupportedOperationException(
                method + \": not in ${bridge_class} (use Library.API)\");
    }
")
  else()
    set(about "The natives of ${library}, through ${bridge_class}.")
  endif()
  string(APPEND about " Written by layers/java/natives.cmake from the methods of Natives: edit \
Natives.java, then build the target karvello_reader_java_natives.")
  string(REPLACE " " ";" words "${about}")
  wrap(about "/**\n * " " " "\n */" " * " ${words})

  file(WRITE "${OUTPUT_DIR}/${class}.java" "package com.karvello.reader;

import ${bridge_class};

${about}
final class ${class} implements Natives {${code}}
")
endfunction()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
forwarder(KelpraNatives com/kelpra libKarvelloAPI2)
forwarder(SampleNatives com/sample libKarvello)

if(CHECK)
  foreach(class KelpraNatives SampleNatives)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUTPUT_DIR}/${class}.java"
      "${package_dir}/${class}.java" RESULT_VARIABLE differs)
    if(differs)
      message(FATAL_ERROR "natives.cmake: ${package_dir}/${class}.java is not what Natives.java \
gives (${OUTPUT_DIR}/${class}.java): build the target karvello_reader_java_natives and commit \
the result")
    endif()
  endforeach()
endif()
