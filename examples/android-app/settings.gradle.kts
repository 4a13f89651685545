dependencyResolutionManagement {
    repositories {
        google()
        mavenCentral()
        maven { url = uri("path/to/qelm/build/maven") }
    }
}
include(":app")
