# Transport benchmarks: our Blowfish against OpenSSL's, and the connection stream against
# the sum of its parts (raw deflate + inflate + Blowfish). OpenSSL is only a baseline here.
find_package(OpenSSL REQUIRED)

add_executable(blowfish_bench ${CMAKE_CURRENT_LIST_DIR}/blowfish_bench.cc)
target_link_libraries(blowfish_bench PRIVATE zr_transport OpenSSL::Crypto)
# OpenSSL 3 marks the BF_* interface deprecated; it is the baseline being measured.
target_compile_options(blowfish_bench PRIVATE -Wno-deprecated-declarations)

add_executable(znet_bench ${CMAKE_CURRENT_LIST_DIR}/znet_bench.cc)
target_link_libraries(znet_bench PRIVATE zr_transport ZLIB::ZLIB Threads::Threads)
