# The Android-ABI artifact: the same source compiled by clang for armv7a-linux-androideabi32 in
# Thumb mode and linked by lld against a generated link-only liblog.so, as the NDK links against
# its stub libraries. It can be inspected here, not run.
#
# Defines the target android_abi_artifact and the variable OTP_ANDROID_ARTIFACT (the .so path).

set(_triple armv7a-linux-androideabi32)
set(_out ${PROJECT_BINARY_DIR}/android-abi)
set(_stubs ${_out}/stubs)
set(OTP_ANDROID_ARTIFACT ${_out}/${OTP_LIBRARY_FILE_NAME}.so)
set(OTP_ANDROID_LOG_STUB ${_stubs}/liblog.so)
set(_object ${_out}/kolvar_s5k4h7_otp.o)
set(_common --target=${_triple} -mthumb -fPIC)

add_custom_command(
    OUTPUT ${OTP_ANDROID_LOG_STUB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_stubs}
    COMMAND ${OTP_CLANG} ${_common} -ffreestanding -shared -nostdlib -fuse-ld=lld
            -Wl,-soname,liblog.so -o ${OTP_ANDROID_LOG_STUB}
            ${PROJECT_SOURCE_DIR}/android/liblog_stub.c
    DEPENDS ${PROJECT_SOURCE_DIR}/android/liblog_stub.c
    COMMENT "Android-ABI link stub liblog.so")

# The flags of the ordinary build, for the device's compiler.
add_custom_command(
    OUTPUT ${_object} ${_out}/kolvar_s5k4h7_otp.su
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${OTP_CLANG} ${_common} -x c++ -std=c++17 -O2 -ffreestanding
            ${OTP_WARNING_FLAGS}
            -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
            -fvisibility=hidden -fstack-protector-strong -D_FORTIFY_SOURCE=2
            -frecord-gcc-switches -fstack-usage
            -I${PROJECT_SOURCE_DIR}/include -isystem ${ANDROID_LOG_INCLUDE_DIR}
            -c ${PROJECT_SOURCE_DIR}/src/kolvar_s5k4h7_otp.cpp -o ${_object}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/kolvar_s5k4h7_otp.cpp
            ${PROJECT_SOURCE_DIR}/include/kolvar_s5k4h7_otp.h
    COMMENT "Android-ABI object (clang ${_triple}, Thumb)")

add_custom_command(
    OUTPUT ${OTP_ANDROID_ARTIFACT}
    COMMAND ${OTP_CLANG} ${_common} -shared -nostdlib -fuse-ld=lld
            -Wl,-soname,${OTP_LIBRARY_FILE_NAME}.so
            -Wl,--version-script=${PROJECT_SOURCE_DIR}/linker/exports.map
            -Wl,--as-needed -Wl,-z,defs -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,-z,text
            -o ${OTP_ANDROID_ARTIFACT} ${_object} -L${_stubs} -llog
    DEPENDS ${_object} ${OTP_ANDROID_LOG_STUB} ${PROJECT_SOURCE_DIR}/linker/exports.map
    COMMENT "Android-ABI ${OTP_LIBRARY_FILE_NAME}.so (lld)")

add_custom_target(android_abi_artifact ALL DEPENDS ${OTP_ANDROID_ARTIFACT})
