# The geo databases the app copies into its home directory on a fresh install ("data/<name>"
# below the asset root). Until packaging brings full ones, they are small databases written here
# by independent writers: the country database fetched by scripts/setup when present (else a
# fixture), an ASN fixture, and GeoIP/GeoSite lists holding the private ranges.
set(app_geo_dir ${CMAKE_BINARY_DIR}/assets/data)
set(app_geo_fixtures ${PROJECT_SOURCE_DIR}/tests/fixtures/geo)
set(app_country_db ${PROJECT_SOURCE_DIR}/data/geo/geoip.kelmdb)
if(EXISTS ${app_country_db})
  set(app_country_cmd ${CMAKE_COMMAND} -E copy ${app_country_db} ${app_geo_dir}/geoip.kelmdb)
else()
  set(app_country_cmd perl ${app_geo_fixtures}/mmdb.pl country ${app_geo_dir}/geoip.kelmdb)
endif()
add_custom_command(
  OUTPUT ${app_geo_dir}/geoip.kelmdb ${app_geo_dir}/ASN.mmdb ${app_geo_dir}/GeoIP.dat ${app_geo_dir}/GeoSite.dat
  COMMAND ${CMAKE_COMMAND} -E make_directory ${app_geo_dir}
  COMMAND ${app_country_cmd}
  COMMAND perl ${app_geo_fixtures}/mmdb.pl geolite ${app_geo_dir}/ASN.mmdb
  COMMAND sh -c "protoc --encode=GeoIPList -I${app_geo_fixtures} ${app_geo_fixtures}/geo.proto < ${CMAKE_CURRENT_LIST_DIR}/geo/GeoIP.txt > ${app_geo_dir}/GeoIP.dat"
  COMMAND sh -c "protoc --encode=GeoSiteList -I${app_geo_fixtures} ${app_geo_fixtures}/geo.proto < ${CMAKE_CURRENT_LIST_DIR}/geo/GeoSite.txt > ${app_geo_dir}/GeoSite.dat"
  DEPENDS ${app_geo_fixtures}/mmdb.pl ${app_geo_fixtures}/geo.proto ${CMAKE_CURRENT_LIST_DIR}/geo/GeoIP.txt
          ${CMAKE_CURRENT_LIST_DIR}/geo/GeoSite.txt
  COMMENT "Geo databases of the app's assets"
  VERBATIM)
add_custom_target(app_geo_assets DEPENDS ${app_geo_dir}/geoip.kelmdb ${app_geo_dir}/ASN.mmdb ${app_geo_dir}/GeoIP.dat
                                         ${app_geo_dir}/GeoSite.dat)
add_dependencies(App app_geo_assets)
