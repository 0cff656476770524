# A stand-in for the database image. Like the official MongoDB images it names its version in the
# environment (MONGO_VERSION) rather than in a label, starts through docker-entrypoint.sh and brings
# mongod and mongosh (here small busybox scripts from the base image). build-standin-images fills in
# the @...@ fields from the "images" table.
FROM tarnis-standin-base:latest
ENV MONGO_VERSION="@VERSION@"
CMD ["mongod"]
