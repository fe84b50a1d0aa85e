# dma_engine_check and the four DMA drivers, each against a simulated
# device set up for the case.
add_executable(dma_engine_scenario dma_engine_scenario.cpp)
target_link_libraries(dma_engine_scenario PRIVATE libvfio)
target_compile_options(dma_engine_scenario PRIVATE -fno-exceptions)
set_target_properties(dma_engine_scenario PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

plex_gtest(vfio_dma_engine_check_test SOURCES dma_engine_check_test.cpp LIBS vfio_sim_run)
target_include_directories(vfio_dma_engine_check_test PRIVATE ${PROJECT_SOURCE_DIR}/vfio/lib/tests)
add_dependencies(vfio_dma_engine_check_test dma_engine_check vfio-sim)

plex_gtest(vfio_dma_engine_drivers_test SOURCES dma_engine_drivers_test.cpp LIBS vfio_sim_run)
add_dependencies(vfio_dma_engine_drivers_test dma_engine_scenario dma_engine_registers vfio-sim)

add_executable(dma_engine_registers dma_engine_registers.cpp)
target_link_libraries(dma_engine_registers PRIVATE libvfio)
target_compile_options(dma_engine_registers PRIVATE -fno-exceptions)
set_target_properties(dma_engine_registers PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

plex_gtest(vfio_dma_engine_models_test SOURCES dma_engine_models_test.cpp LIBS vfio_sim_run)
add_dependencies(vfio_dma_engine_models_test dma_engine_registers vfio-sim)
