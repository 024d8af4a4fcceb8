# The face engine: OpenCV's dnn module runs both networks (imgproc and core do
# the small image work), and the two networks are compiled into the program.
# Only the modules the code calls are found and linked, so the set-up installs
# their packages alone (OpenCV's whole set brings VTK, Qt and GDAL) and the
# program loads and depends on no other module's library.
find_path(KAVRO_OPENCV_INCLUDE opencv2/dnn.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc dnn imgcodecs)
  find_library(KAVRO_OPENCV_${module} opencv_${module} REQUIRED)
  add_library(kavro_opencv_${module} UNKNOWN IMPORTED)
  set_target_properties(kavro_opencv_${module} PROPERTIES
    IMPORTED_LOCATION "${KAVRO_OPENCV_${module}}" INTERFACE_INCLUDE_DIRECTORIES "${KAVRO_OPENCV_INCLUDE}")
endforeach()
target_link_libraries(kavro_core PUBLIC kavro_opencv_dnn kavro_opencv_imgproc kavro_opencv_core)
# Decoding with OpenCV is only for the tests' and benchmarks' sample photos.
function(kavro_recognition_imgcodecs)
  foreach(target kavro_tests face_engine_bench face_run_bench)
    if(TARGET ${target})
      target_link_libraries(${target} PRIVATE kavro_opencv_imgcodecs)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL kavro_recognition_imgcodecs)

set(KAVRO_DETECTOR_ONNX "${KAVRO_MODELS_DIR}/face_detection_yunet_2023mar.onnx")
set(KAVRO_RECOGNIZER_ONNX "${KAVRO_MODELS_DIR}/fr_feature.onnx")
foreach(model ${KAVRO_DETECTOR_ONNX} ${KAVRO_RECOGNIZER_ONNX})
  if(NOT EXISTS "${model}")
    message(FATAL_ERROR "Missing face network ${model}: run scripts/fetch-assets "
                        "or point KAVRO_MODELS_DIR at a folder that holds it")
  endif()
endforeach()

# The recognizer is rewritten for the engine's input layout before it is embedded.
set(KAVRO_PREPARED_RECOGNIZER "${CMAKE_BINARY_DIR}/models/fr_feature_bgr.onnx")
add_custom_command(
  OUTPUT "${KAVRO_PREPARED_RECOGNIZER}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/models"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/scripts/prepare-recognizer.py"
          "${KAVRO_RECOGNIZER_ONNX}" "${KAVRO_PREPARED_RECOGNIZER}"
  DEPENDS "${KAVRO_RECOGNIZER_ONNX}" "${CMAKE_SOURCE_DIR}/scripts/prepare-recognizer.py"
  COMMENT "Preparing the face recognizer"
  VERBATIM)
# Listing the file among the sources ties the rewrite to kavro_core's build.
target_sources(kavro_core PRIVATE "${KAVRO_PREPARED_RECOGNIZER}")

kavro_embed(kavro_core kavro_face_detector_onnx "${KAVRO_DETECTOR_ONNX}")
kavro_embed(kavro_core kavro_face_recognizer_onnx "${KAVRO_PREPARED_RECOGNIZER}")

# The tests compare the prepared recognizer with the original on the same crops.
set(KAVRO_ORIGINAL_RECOGNIZER_ONNX "${KAVRO_RECOGNIZER_ONNX}")

function(kavro_recognition_test_paths)
  if(TARGET kavro_tests)
    set_property(SOURCE "${KAVRO_TEST_PATHS_SOURCE}" APPEND PROPERTY COMPILE_DEFINITIONS
      KAVRO_ORIGINAL_RECOGNIZER="${KAVRO_ORIGINAL_RECOGNIZER_ONNX}")
  endif()
endfunction()
# kavro_tests is defined after the module fragments; add its paths at the end.
cmake_language(DEFER CALL kavro_recognition_test_paths)

function(kavro_recognition_bench_paths)
  if(TARGET face_engine_bench)
    # The checkout's folder in a one-line source of its own, so that the
    # benchmark's own object is the same in every checkout.
    set(src "${CMAKE_BINARY_DIR}/bench/source_dir.cpp")
    set(draft "${CMAKE_BINARY_DIR}/CMakeFiles/bench_source_dir.cpp")
    file(WRITE "${draft}" "extern const char* const kavro_bench_source_dir = \"${CMAKE_SOURCE_DIR}\";\n")
    configure_file("${draft}" "${src}" COPYONLY)
    target_sources(face_engine_bench PRIVATE "${src}")
  endif()
endfunction()
cmake_language(DEFER CALL kavro_recognition_bench_paths)

# The resampler's inner loops are written to vectorise, which GCC does at -O3;
# its AVX2 and AVX-512 lanes must round as the SSE2 build does, so no fused
# multiply-add (AVX-512F has them, and GCC would fuse its lanes' multiplies
# and adds without this).
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/recognition/resample.cpp" PROPERTIES COMPILE_OPTIONS
                            "-O3;-ffp-contract=off")
