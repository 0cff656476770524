# A stand-in for one Tarnis service image. build-standin-images fills in the @...@ fields from the
# "images" table (plain text rather than build arguments: each ARG would cost a layer commit).
FROM tarnis-standin-base:latest
LABEL org.opencontainers.image.title="@NAME@" \
      org.opencontainers.image.version="@VERSION@" \
      org.opencontainers.image.description="Stand-in for @NAME@ in the Tarnis Manager end-to-end tests"
ENV TARNIS_STANDIN_NAME="@NAME@" \
    TARNIS_STANDIN_VERSION="@VERSION@" \
    TARNIS_STANDIN_RUN="@RUN@" \
    TARNIS_STANDIN_PORTS="@PORTS@"
