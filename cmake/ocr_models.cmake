# The text detector, recogniser and dictionary that scripts/install-deps.sh puts in
# third_party/ocr-models, compiled into tesvani_lib with .incbin.
set(OCR_MODEL_DIR ${TESVANI_THIRD_PARTY}/ocr-models)
set(OCR_DETECTOR ${OCR_MODEL_DIR}/ch_PP-OCRv4_det_infer.onnx)
set(OCR_RECOGNISER ${OCR_MODEL_DIR}/ch_PP-OCRv4_rec_infer.onnx)
set(OCR_DICTIONARY ${OCR_MODEL_DIR}/ppocr_keys_v1.txt)
set(OCR_DIGESTS "")
foreach(file ${OCR_DETECTOR} ${OCR_RECOGNISER} ${OCR_DICTIONARY})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "text model missing (${file}): run scripts/install-deps.sh")
  endif()
  # The digests make the generated text change with the files, so compiler caches notice.
  file(SHA256 ${file} digest)
  string(APPEND OCR_DIGESTS "${digest} ")
endforeach()
set(OCR_EMBED ${CMAKE_BINARY_DIR}/generated/ocr_models_embed.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ocr_models_embed.cpp.in ${OCR_EMBED} @ONLY)
set_source_files_properties(${OCR_EMBED} PROPERTIES
  OBJECT_DEPENDS "${OCR_DETECTOR};${OCR_RECOGNISER};${OCR_DICTIONARY}")
target_sources(tesvani_lib PRIVATE ${OCR_EMBED})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OCR_DETECTOR} ${OCR_RECOGNISER} ${OCR_DICTIONARY})
