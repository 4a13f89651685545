plugins {
    id("com.android.application")
}

android {
    namespace = "com.example.offlinecache"
    compileSdk = 35
    defaultConfig {
        minSdk = 28
    }
    buildFeatures {
        prefab = true          // only where the app's own C/C++ code calls the library
    }
    externalNativeBuild {
        cmake {
            path = file("src/main/cpp/CMakeLists.txt")
        }
    }
    packaging {
        jniLibs {
            // The AAR's jni/ copy and the one the app's native build links
            // (prefab) are the same file: keep one.
            pickFirsts += "lib/*/libvantrel-dulmora-offline-cache-model.so"
        }
    }
}

dependencies {
    implementation("vantrel.dulmora:qelm:1.0.0")
}
